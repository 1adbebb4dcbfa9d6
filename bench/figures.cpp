// SPDX-License-Identifier: MIT OR GPL-2.0
// Figures of the simulated board that do not depend on the machine: how
// closely the virtual durations follow the link's timing rules, and how many
// port accesses each operation makes beside what the register-level rules
// of the chipset GPIO, the UART and the I2C framing give.
//
//   glent-figures [--markdown]
//
// Every figure comes from the virtual clock and the port bus's counters, so
// the output is the same on every run and every machine.  Exit status 1 when
// some duration differs from its rule by anything but port access time, or a
// count differs from its rule.
#include "rigs.h"

#include "sim/boards/board_table.h"

#include "glent/bitbang_i2c.h"
#include "glent/ich_gpio.h"
#include "glent/x86_duart.h"
#include "tests/kernel/pelna_script.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using bench::Bytes;
using bench::Cost;
using bench::I2cRig;
using bench::Meter;
using bench::Records;
using bench::UartRig;

bool markdown = false;
bool all_ok = true;

// --- the timing rules, in microseconds -----------------------------------------

// The timing rules and the port counts below are worked out here again, on
// purpose, apart from the same ones in the tests (tests/support/, the
// fixtures' cost tables and constants): each working checks the other, so
// neither may be built from the other.

namespace rule_us {
// UART board.
constexpr std::uint64_t turnaround = 500;                          // direction line to send, before each byte
constexpr std::uint64_t command_pause = 1000;                      // after each command byte
constexpr std::uint64_t response_pause = 10000;                    // before the header, and again before the rest
constexpr std::uint64_t window_pause = 12000;                      // after each flow-control byte
constexpr std::uint64_t rx_timeout = 99 * 40;                      // 99 polls 40 us apart
constexpr std::uint64_t reset_hold = 100000, reset_boot = 1200000; // asleep

constexpr std::uint64_t flow_controls(std::uint64_t frame) { return (frame - 1) / 8; }
// A prompt controller: the line time of every character hides in the pauses.
constexpr std::uint64_t exchange(std::uint64_t cmd, std::uint64_t frame)
{
	return cmd * (turnaround + command_pause) + 2 * response_pause +
	       flow_controls(frame) * (turnaround + window_pause);
}
// Nothing comes: the length byte reads 0xFF, so 259 positions time out.
constexpr std::uint64_t silent(std::uint64_t cmd) { return exchange(cmd, 259) + 259 * rx_timeout; }
constexpr std::uint64_t uart_load = reset_hold + reset_boot;

// I2C board: every level change of SCL or SDA is followed by 100 us.
constexpr std::uint64_t i2c_write(std::uint64_t n) { return 4200 + 3400 * n; }
constexpr std::uint64_t i2c_read = 12200;
constexpr std::uint64_t i2c_load = 100 + 10000;
// A device holding SDA low before START: a clock pulse (SCL low, SCL high)
// for each bit it holds SDA low with, then SDA taken low (a START), one
// clock and SDA let go (a STOP) with its settling wait: four waits; nine
// pulses and nothing after them when it never lets go.
constexpr std::uint64_t i2c_clear(std::uint64_t pulses) { return pulses * 200 + 400; }
constexpr std::uint64_t i2c_not_cleared = 9 * 200;
} // namespace rule_us

// --- the port accesses the register-level rules give ------------------------------

struct Count {
	std::uint64_t reads = 0, writes = 0;
	constexpr Count operator+(Count o) const { return {reads + o.reads, writes + o.writes}; }
	constexpr Count operator*(std::uint64_t n) const { return {reads * n, writes * n}; }
	bool operator==(const Count &) const = default;
};

namespace rule_count {
// Two-group GPIO: a snapshot of all six registers, then one write per
// register whose bit must change (select, direction, level).
constexpr Count gpio_control(std::uint64_t changed) { return {6, changed}; }
// Single-group GPIO: every register it touches is read and written back.
constexpr Count controlz{3, 3};
constexpr Count directionz{2, 2};
constexpr Count read_writez{3, 2};  // USE_SEL read and write, IO_SEL and LVL read, IO_SEL write
constexpr Count input_levelz{3, 0}; // USE_SEL, IO_SEL and LVL read: SDA released and high before START

// I2C framing, from those three.
constexpr Count level = controlz, turn = directionz, sample = read_writez;
constexpr Count start = input_levelz + turn + level * 4;
// The bus clear before START: each pulse SCL low, SCL high and SDA read as
// before START; then SDA low (a START), SCL low, SCL high, SDA released (a
// STOP) and SDA read once more.  The START after it does not turn SDA into
// an output first: the release's turn stands for the one it leaves out.
constexpr Count clear_pulse = level * 2 + input_levelz;
constexpr Count clear(std::uint64_t pulses) { return clear_pulse * pulses + level * 3 + input_levelz; }
constexpr Count not_cleared = input_levelz + clear_pulse * 9;
constexpr Count stop = turn + level * 4 + turn;
constexpr Count bit_out = level * 4;
constexpr Count bit_in = turn + level + sample + level;
constexpr Count byte_out = turn + bit_out * 8;
constexpr Count byte_in = turn + bit_in * 8;
constexpr Count ack_in = turn + bit_in;
constexpr Count ack_out = turn + bit_out;
constexpr Count i2c_write(std::uint64_t n) { return start + byte_out + ack_in + (byte_out + ack_in) * n + stop; }
constexpr Count i2c_read = start + byte_out + ack_in + byte_in * 4 + ack_out * 4 + stop;
constexpr Count i2c_reset = controlz * 2;

// UART: LSR polls find THRE at once on a UART that is not sending.
constexpr Count uart_init{3, 9}; // seven set-up writes, IIR/LSR/MSR read, FCR and MCR written
constexpr Count direction_same = gpio_control(0), direction_change = gpio_control(1);
constexpr Count send_body{2, 1}; // LSR, THR, LSR
constexpr Count send_from_low = direction_same + send_body + direction_change;
constexpr Count send_from_high = direction_change + send_body + direction_change;
constexpr Count read_waiting = direction_same + Count{2, 0}; // LSR, RBR
constexpr Count read_timeout = direction_same + Count{99, 0};
constexpr Count drain(std::uint64_t waiting) { return {2 * waiting + 1, 0}; }
// Reset line low and high, the drain, the direction line low.
constexpr Count reset(std::uint64_t waiting, Count reset_low, Count direction_low)
{
	return reset_low + direction_change + drain(waiting) + direction_low;
}

// The exchange: one LSR read that finds a UART there (and before a command
// the drain of stale input, which finds the receiver empty with that read),
// the command, the frame, a flow-control byte after each full window.
constexpr Count link_ready{1, 0};
constexpr Count exchange(std::uint64_t cmd, std::uint64_t frame, Count per_frame_byte)
{
	Count c = link_ready;
	if (cmd)
		c = c + send_from_low + send_from_high * (cmd - 1);
	return c + per_frame_byte * frame + send_from_high * rule_us::flow_controls(frame);
}
// An empty command: the same read, and the first frame byte's read turns the
// direction line from send, where the reset left it, to receive.
constexpr Count empty_exchange(std::uint64_t frame)
{
	return link_ready + direction_change + Count{2, 0} + read_waiting * (frame - 1) +
	       send_from_high * rule_us::flow_controls(frame);
}
// A port with nothing behind it: LSR reads 0xFF twice, and that is all.
constexpr Count no_uart{2, 0};
} // namespace rule_count

// --- output ------------------------------------------------------------------------

// Columns whose header is in `text` are words, aligned left; the rest are
// figures, aligned right.
void table(const std::vector<std::string> &head, const std::vector<std::vector<std::string>> &rows,
	   const std::vector<std::string> &text = {"operation", "step", "rule is"})
{
	auto left_of = [&](std::size_t i) { return std::find(text.begin(), text.end(), head[i]) != text.end(); };
	std::vector<std::size_t> width(head.size());
	for (std::size_t i = 0; i < head.size(); ++i)
		width[i] = head[i].size();
	for (const auto &r : rows)
		for (std::size_t i = 0; i < r.size(); ++i)
			width[i] = std::max(width[i], r[i].size());
	auto line = [&](const std::vector<std::string> &cells) {
		std::string s = markdown ? "|" : "";
		for (std::size_t i = 0; i < cells.size(); ++i) {
			std::string c = cells[i];
			bool left = left_of(i);
			std::string pad(width[i] - c.size(), ' ');
			s += markdown ? " " : (i ? "  " : "");
			s += left ? c + pad : pad + c;
			s += markdown ? " |" : "";
		}
		std::puts(s.c_str());
	};
	line(head);
	std::vector<std::string> rule;
	for (std::size_t i = 0; i < head.size(); ++i)
		rule.push_back(std::string(width[i], '-'));
	if (markdown) {
		for (std::size_t i = 0; i < rule.size(); ++i)
			if (!left_of(i))
				rule[i].back() = ':';
	}
	line(rule);
	for (const auto &r : rows)
		line(r);
	std::puts("");
}

std::string us_text(sim::Nanos ns)
{
	char s[32];
	if (ns % 1000 == 0)
		std::snprintf(s, sizeof s, "%llu", static_cast<unsigned long long>(ns / 1000));
	else
		std::snprintf(s, sizeof s, "%.3f", ns / 1e3);
	// Thousands separated, for reading durations of a second and more.
	const std::size_t digits = std::strcspn(s, ".");
	std::string t;
	for (std::size_t i = 0; s[i]; ++i) {
		if (i && i < digits && (digits - i) % 3 == 0)
			t.push_back(',');
		t.push_back(s[i]);
	}
	return t;
}

std::string signed_us(long long ns)
{
	std::string t(1, ns < 0 ? '-' : '+');
	t += us_text(static_cast<sim::Nanos>(ns < 0 ? -ns : ns));
	return t;
}

std::string num(std::uint64_t n) { return us_text(n * 1000); }

// --- timing fidelity ---------------------------------------------------------------

// An operation on a freshly booted board, run with the given port access cost.
using Operation = std::function<Cost(sim::Nanos access_cost)>;

template <typename Fn> Fn *module_fn(sim::Host &host, const char *name)
{
	void *p = host.loader.symbol(name);
	bench::require(p != nullptr, std::string("no symbol ") + name);
	return reinterpret_cast<Fn *>(p);
}
// One call of a module function by its name: MODULE_CALL(host, fn, args...).
#define MODULE_CALL(host, fn, ...) (*module_fn<decltype(glent::fn)>(host, #fn))(__VA_ARGS__)

Cost uart_exchange(sim::Nanos access_cost, std::size_t frame_len)
{
	UartRig rig(Records::host);
	if (frame_len)
		rig.answer({0xC0, 0xC1}, bench::test_frame(frame_len));
	else
		rig.silent({0xC0, 0xC1});
	rig.host.ports.access_cost = access_cost;
	Meter m(rig.host);
	glent_ssize_t rc = rig.exchange();
	bench::require(rc == (frame_len ? 0 : -1), "exchange result");
	return m.cost();
}

// held: the pulses a device holding SDA low needs to let go, for ever, or 0.
Cost i2c_op(sim::Nanos access_cost, std::size_t write_len, bool read, int held = 0)
{
	I2cRig rig(Records::host);
	rig.set_command(write_len);
	rig.host.ports.access_cost = access_cost;
	rig.board->controller().hold_sda_low(held);
	Meter m(rig.host);
	glent_ssize_t rc = read ? rig.read() : rig.write();
	const bool fails = held == sim::I2cController::for_ever;
	bench::require(rc == (fails ? -1 : read ? 4 : 0), "I2C result");
	return m.cost();
}

// An open and a close with no call between them, on the UART board.
Cost open_close(sim::Nanos access_cost)
{
	UartRig rig(Records::host);
	rig.host.close(rig.fd);
	rig.host.ports.access_cost = access_cost;
	Meter m(rig.host);
	rig.fd = rig.host.open();
	bench::require(rig.fd >= 0, "open");
	bench::require(rig.host.close(rig.fd) == 0, "close");
	rig.fd = -1;
	rig.host.finish_work();
	return m.cost();
}

Cost load(sim::Nanos access_cost, const char *board)
{
	sim::Host host;
	host.ports.access_cost = access_cost;
	std::unique_ptr<sim::Board> b = sim::board_named(board)->attach(host);
	Meter m(host);
	bench::require(host.load() == 0, "load");
	Cost c = m.cost();
	host.unload();
	return c;
}

struct FidelityRow {
	const char *name;
	std::uint64_t rule_us;
	const char *rule_text;
	Operation op;
};

void fidelity()
{
	const sim::Nanos cost = sim::us(1);
	const std::vector<FidelityRow> rows{
		{"UART exchange, 2-byte command, 16-byte frame", rule_us::exchange(2, 16),
		 "2 x (500 + 1,000) + 2 x 10,000 + 1 x (500 + 12,000)",
		 [](sim::Nanos c) { return uart_exchange(c, 16); }},
		{"UART exchange, 2-byte command, 259-byte frame", rule_us::exchange(2, 259),
		 "2 x 1,500 + 20,000 + 32 x 12,500", [](sim::Nanos c) { return uart_exchange(c, 259); }},
		{"UART exchange, 2-byte command, silent controller", rule_us::silent(2), "423,000 + 259 x 99 x 40",
		 [](sim::Nanos c) { return uart_exchange(c, 0); }},
		{"I2C write, 4 bytes", rule_us::i2c_write(4), "4,200 + 3,400 x 4",
		 [](sim::Nanos c) { return i2c_op(c, 4, false); }},
		{"I2C write, 260 bytes", rule_us::i2c_write(260), "4,200 + 3,400 x 260",
		 [](sim::Nanos c) { return i2c_op(c, 260, false); }},
		{"I2C read, 4 bytes", rule_us::i2c_read, "12,200", [](sim::Nanos c) { return i2c_op(c, 0, true); }},
		{"I2C write, 4 bytes, SDA held for 1 clock pulse", rule_us::i2c_write(4) + rule_us::i2c_clear(1),
		 "17,800 + 1 x 200 + 400", [](sim::Nanos c) { return i2c_op(c, 4, false, 1); }},
		{"I2C write, 4 bytes, SDA held for 9 clock pulses", rule_us::i2c_write(4) + rule_us::i2c_clear(9),
		 "17,800 + 9 x 200 + 400", [](sim::Nanos c) { return i2c_op(c, 4, false, 9); }},
		{"I2C write, SDA held for ever (fails)", rule_us::i2c_not_cleared, "9 x 200",
		 [](sim::Nanos c) { return i2c_op(c, 4, false, sim::I2cController::for_ever); }},
		{"load, UART board", rule_us::uart_load, "100,000 + 1,200,000 asleep",
		 [](sim::Nanos c) { return load(c, "pelna"); }},
		{"load, I2C board", rule_us::i2c_load, "100 + 10,000", [](sim::Nanos c) { return load(c, "sm"); }},
		{"open and close, UART board, no call between", rule_us::uart_load,
		 "100,000 + 1,200,000 asleep, in the work item", open_close},
	};

	std::vector<std::vector<std::string>> out;
	for (const FidelityRow &r : rows) {
		const sim::Nanos rule = sim::us(r.rule_us);
		Cost at1 = r.op(cost);
		Cost at0 = r.op(0);
		const sim::Nanos ports = at1.accesses() * cost;
		const long long diff = static_cast<long long>(at1.elapsed) - static_cast<long long>(rule);
		const long long diff0 = static_cast<long long>(at0.elapsed) - static_cast<long long>(rule);
		const bool explained = diff == static_cast<long long>(ports) && diff0 == 0 && at1.waited() == rule &&
				       at0.waited() == rule;
		all_ok &= explained;
		out.push_back({r.name, us_text(rule), r.rule_text, us_text(at1.waited()), us_text(at1.elapsed),
			       signed_us(diff), num(at1.accesses()), us_text(ports), us_text(at0.elapsed),
			       signed_us(diff0), explained ? "yes" : "NO"});
	}
	std::puts(markdown ? "### Timing fidelity (us of virtual time)\n" : "Timing fidelity (us of virtual time)\n");
	table({"operation", "rule", "rule is", "waits", "virtual", "diff", "accesses", "accesses x 1 us",
	       "virtual at 0", "diff at 0", "ports alone"},
	      out);
}

// --- cost per operation ------------------------------------------------------------

struct CountRow {
	std::string name;
	Count rule;
	Count measured;
};

Count counted(const Cost &c) { return {c.reads, c.writes}; }

template <typename F> Count measure(sim::Host &host, F &&f)
{
	Meter m(host);
	f();
	return counted(m.cost());
}

void two_group_gpio(std::vector<CountRow> &rows)
{
	UartRig rig(Records::host);
	sim::Host &h = rig.host;
	auto control = [&](int n, glent::gpio_state s) {
		return measure(h, [&] { MODULE_CALL(h, gpio_control, static_cast<glent::uchar>(n), s); });
	};
	// After the open the direction line (GPIO 19) is an output driving low.
	rows.push_back({"gpio_control: line already at its level (GPIO 19 low)", rule_count::gpio_control(0),
			control(19, glent::GPIO_LOW)});
	rows.push_back({"gpio_control: level change only (GPIO 19 high)", rule_count::gpio_control(1),
			control(19, glent::GPIO_HI)});
	// GPIO 33 serves its native function as an input: select, direction, level.
	rows.push_back({"gpio_control: native input to output high (GPIO 33, group one)", rule_count::gpio_control(3),
			control(33, glent::GPIO_HI)});
	rows.push_back({"gpio_control: input-only line (GPIO 5), selected then refused", rule_count::gpio_control(1),
			control(5, glent::GPIO_HI)});
	rows.push_back({"gpio_control: line outside the masks (GPIO 9), refused", rule_count::gpio_control(0),
			control(9, glent::GPIO_HI)});
	rows.push_back({"gpio_control: GPIO 64, refused", rule_count::gpio_control(0), control(64, glent::GPIO_HI)});
}

void uart_link(std::vector<CountRow> &rows)
{
	using namespace rule_count;
	{
		UartRig rig(Records::host);
		sim::Host &h = rig.host;
		rows.push_back({"x86_uart_init(1)", uart_init, measure(h, [&] { MODULE_CALL(h, x86_uart_init, 1); })});
		// The controller stays silent: nothing comes back to disturb the counts below.
		rig.board->peer().fault = {sim::SccPeer::Fault::silent};
		rows.push_back({"pelna_glent_write_1byte, direction line low", send_from_low,
				measure(h, [&] { MODULE_CALL(h, pelna_glent_write_1byte, 0x11); })});
		h.clock.advance(sim::ms(2));
		rows.push_back({"pelna_glent_write_1byte, direction line high", send_from_high,
				measure(h, [&] { MODULE_CALL(h, pelna_glent_write_1byte, 0x22); })});
		h.clock.advance(sim::ms(2));
		rows.push_back({"pelna_glent_read_1byte, nothing comes (99 polls)", read_timeout,
				measure(h, [&] { MODULE_CALL(h, pelna_glent_read_1byte); })});
		rig.board->controller().inject({0x42});
		h.clock.advance(sim::ms(2));
		rows.push_back({"pelna_glent_read_1byte, a byte waiting", read_waiting,
				measure(h, [&] { MODULE_CALL(h, pelna_glent_read_1byte); })});
		// The controller's start-up output (four bytes) waits for the drain.
		rows.push_back({"pelna_glent_ovk_reset, start-up output drained",
				reset(rig.board->peer().startup.size(), direction_change, direction_change),
				measure(h, [&] { MODULE_CALL(h, pelna_glent_ovk_reset); })});
	}
	for (std::size_t frame : {std::size_t(16), std::size_t(259), std::size_t(0)}) {
		UartRig rig(Records::host);
		std::string name = "exchange (write), 2-byte command, ";
		if (frame) {
			rig.answer({0xC0, 0xC1}, bench::test_frame(frame));
			name += std::to_string(frame) + "-byte frame";
		} else {
			rig.silent({0xC0, 0xC1});
			name += "silent controller";
		}
		Count per_byte = frame ? read_waiting : read_timeout;
		rows.push_back(
			{name, exchange(2, frame ? frame : 259, per_byte), measure(rig.host, [&] { rig.exchange(); })});
	}
	{
		// The controller's frame of its own accord, waiting in the UART.
		UartRig rig(Records::host);
		rig.board->controller().inject(bench::test_frame(9));
		rig.host.clock.advance(sim::ms(15));
		rig.answer({}, {});
		rows.push_back({"exchange (write), empty command, 9-byte frame waiting", empty_exchange(9),
				measure(rig.host, [&] { bench::require(rig.exchange() == 0, "empty command"); })});
	}
	{
		UartRig rig(Records::host, sim::PelnaBoardOptions{.uart = false});
		rig.answer({0xC0, 0xC1}, {});
		rows.push_back({"exchange (write), no UART behind 0x2F8 (fails)", no_uart,
				measure(rig.host, [&] { bench::require(rig.exchange() == -1, "no UART"); })});
	}
	{
		sim::Host host;
		sim::PelnaBoard board(host);
		// At load the reset and direction lines still serve their native
		// functions as inputs, with their level bits 0: going low needs the
		// select and direction writes only.
		Count c = measure(host, [&] { host.load(); });
		rows.push_back({"load, UART board",
				uart_init + reset(board.peer().startup.size(), gpio_control(2), gpio_control(2)), c});
	}
}

void single_group_gpio_and_i2c(std::vector<CountRow> &rows)
{
	using namespace rule_count;
	{
		I2cRig rig(Records::host);
		sim::Host &h = rig.host;
		volatile glent::ulong level = 0;
		rows.push_back({"gpio_controlz (SCL high)", controlz,
				measure(h, [&] { MODULE_CALL(h, gpio_controlz, 2, glent::GPIO_HI); })});
		rows.push_back({"gpio_directionz (SDA to input)", directionz,
				measure(h, [&] { MODULE_CALL(h, gpio_directionz, 3, glent::GPIO_IN); })});
		rows.push_back({"gpio_read_writez, read mode (SDA)", read_writez,
				measure(h, [&] { MODULE_CALL(h, gpio_read_writez, 3, 1, &level); })});
		rows.push_back({"I2C START", start, measure(h, [&] { MODULE_CALL(h, bitbang_i2c_send_start); })});
		rows.push_back({"I2C byte sent (8 bits)", byte_out,
				measure(h, [&] { MODULE_CALL(h, bitbang_i2c_write_byte, 0xE2); })});
		rows.push_back({"I2C ACK read", ack_in, measure(h, [&] { MODULE_CALL(h, bitbang_i2c_read_ack); })});
		rows.push_back({"I2C STOP", stop, measure(h, [&] { MODULE_CALL(h, bitbang_i2c_send_stop); })});
		rig.clear();
		rows.push_back({"I2C byte received (8 bits)", byte_in,
				measure(h, [&] { MODULE_CALL(h, bitbang_i2c_read_data); })});
		rows.push_back({"I2C ACK sent", ack_out, measure(h, [&] { MODULE_CALL(h, bitbang_i2c_send_ack); })});
		rows.push_back({"I2C NACK sent", ack_out, measure(h, [&] { MODULE_CALL(h, bitbang_i2c_send_nack); })});
		MODULE_CALL(h, bitbang_i2c_send_stop);
		for (std::size_t n : {std::size_t(0), std::size_t(4), std::size_t(260)}) {
			rig.set_command(n);
			rows.push_back({"I2C write (device write), " + std::to_string(n) + " bytes", i2c_write(n),
					measure(h, [&] { bench::require(rig.write() == 0, "I2C write"); })});
		}
		rows.push_back({"I2C read (device read), 4 bytes", i2c_read,
				measure(h, [&] { bench::require(rig.read() == 4, "I2C read"); })});
		for (int held : {1, 9, sim::I2cController::for_ever}) {
			rig.board->controller().hold_sda_low(held);
			const bool never = held == sim::I2cController::for_ever;
			rows.push_back({never ? std::string("I2C START, SDA held for ever (fails)")
					      : "I2C START, SDA held for " + std::to_string(held) + " clock pulse" +
							(held == 1 ? "" : "s"),
					never ? not_cleared : start + clear(static_cast<std::uint64_t>(held)),
					measure(h, [&] { MODULE_CALL(h, bitbang_i2c_send_start); })});
			rig.board->controller().set_fault(sim::I2cController::Fault::none);
			MODULE_CALL(h, bitbang_i2c_send_stop);
		}
	}
	{
		sim::Host host;
		sim::SmBoard board(host);
		rows.push_back({"load, I2C board", i2c_reset, measure(host, [&] { host.load(); })});
	}
}

void cost_per_operation()
{
	std::vector<CountRow> rows;
	two_group_gpio(rows);
	single_group_gpio_and_i2c(rows);
	uart_link(rows);
	std::vector<std::vector<std::string>> out;
	for (const CountRow &r : rows) {
		bool same = r.rule == r.measured;
		all_ok &= same;
		out.push_back({r.name, num(r.rule.reads), num(r.rule.writes), num(r.measured.reads),
			       num(r.measured.writes), same ? "yes" : "NO"});
	}
	std::puts(markdown ? "### Port accesses per operation\n" : "Port accesses per operation\n");
	table({"operation", "rule reads", "rule writes", "reads", "writes", "same"}, out);
}

// --- beside the kernel test ----------------------------------------------------

// The exchanges of the kernel test's UART-board scenario, on a simulated
// board made like qemu's machine: no LPC bridge, so no GPIO block and no
// direction or reset line, and a controller that knows each command by its
// length.  The guest times the same writes on its monotonic clock.
void kernel_side()
{
	sim::PelnaBoardOptions qemu_like;
	qemu_like.bridge = false;
	std::vector<std::vector<std::string>> out;
	for (unsigned step = 0; step < PELNA_VERDICT; ++step) {
		const pelna_step &st = pelna_steps[step];
		if (step == PELNA_AFTER_REFUSED)
			continue;
		Bytes command(st.cmd_len);
		for (unsigned i = 0; i < st.cmd_len; ++i)
			command[i] = pelna_command_byte(step, i);
		Bytes frame(st.frame_len);
		for (unsigned i = 0; i < st.frame_len; ++i)
			frame[i] = pelna_frame_byte(step, i, st.frame_len);
		const std::uint64_t rule =
			st.frame_len ? rule_us::exchange(st.cmd_len, st.frame_len) : rule_us::silent(st.cmd_len);
		Cost at[2];
		for (sim::Nanos cost : {sim::us(1), sim::Nanos{0}}) {
			UartRig rig(Records::host, qemu_like);
			if (st.frame_len)
				rig.answer(command, frame, true);
			else
				rig.silent(command);
			rig.host.ports.access_cost = cost;
			Meter m(rig.host);
			bench::require(rig.exchange() == (st.frame_len ? 0 : -1), "kernel-test exchange");
			at[cost ? 0 : 1] = m.cost();
		}
		const bool explained = at[0].elapsed == sim::us(rule) + at[0].accesses() * sim::us(1) &&
				       at[1].elapsed == sim::us(rule);
		all_ok &= explained;
		char ms[3][32];
		std::snprintf(ms[0], sizeof ms[0], "%.3f", rule / 1e3);
		std::snprintf(ms[1], sizeof ms[1], "%.3f", at[0].elapsed / 1e6);
		std::snprintf(ms[2], sizeof ms[2], "%.3f", at[1].elapsed / 1e6);
		out.push_back({std::string("pelna-") + st.name, num(st.cmd_len),
			       st.frame_len ? num(st.frame_len) : "silent", ms[0], ms[1], num(at[0].accesses()), ms[2],
			       explained ? "yes" : "NO"});
	}
	// The load, the open with its first call (which waits for the open's
	// controller reset in the work item), and an open closed before any
	// call, whose reset runs to its end all the same.
	enum class Step { load, open_first_read, open_close };
	for (Step step : {Step::load, Step::open_first_read, Step::open_close}) {
		Cost at[2];
		for (sim::Nanos cost : {sim::us(1), sim::Nanos{0}}) {
			sim::Host host;
			host.ports.access_cost = cost;
			sim::PelnaBoard board(host, qemu_like);
			Meter load_meter(host);
			bench::require(host.load() == 0, "load without the bridge");
			Cost c = load_meter.cost();
			if (step != Step::load) {
				Meter open_meter(host);
				int fd = host.open();
				bench::require(fd >= 0, "open without the bridge");
				if (step == Step::open_first_read)
					bench::require(host.settle(fd) == 0, "first read without the bridge");
				else
					bench::require(host.close(fd) == 0, "close without the bridge");
				host.finish_work();
				c = open_meter.cost();
				if (step == Step::open_first_read)
					host.close(fd);
			}
			at[cost ? 0 : 1] = c;
			host.unload();
		}
		const std::uint64_t rule = rule_us::uart_load;
		const bool explained = at[0].elapsed == sim::us(rule) + at[0].accesses() * sim::us(1) &&
				       at[1].elapsed == sim::us(rule);
		all_ok &= explained;
		char ms[3][32];
		std::snprintf(ms[0], sizeof ms[0], "%.3f", rule / 1e3);
		std::snprintf(ms[1], sizeof ms[1], "%.3f", at[0].elapsed / 1e6);
		std::snprintf(ms[2], sizeof ms[2], "%.3f", at[1].elapsed / 1e6);
		const char *name = step == Step::load              ? "load"
				   : step == Step::open_first_read ? "open, first read"
								   : "open, close";
		out.push_back({name, "", "", ms[0], ms[1], num(at[0].accesses()), ms[2], explained ? "yes" : "NO"});
	}
	std::puts(markdown ? "### The kernel test's exchanges, simulated without the GPIO block (ms)\n"
			   : "The kernel test's exchanges, simulated without the GPIO block (ms)\n");
	table({"step", "command", "frame", "rule", "virtual", "accesses", "virtual at 0", "ports alone"}, out);
}

} // namespace

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; ++i) {
		if (std::strcmp(argv[i], "--markdown") == 0) {
			markdown = true;
		} else {
			std::fprintf(stderr, "usage: %s [--markdown]\n", argv[0]);
			return 2;
		}
	}
	try {
		fidelity();
		cost_per_operation();
		kernel_side();
	} catch (const std::exception &e) {
		std::fprintf(stderr, "glent-figures: %s\n", e.what());
		return 1;
	}
	if (!all_ok)
		std::fprintf(stderr, "glent-figures: some figure is not what its rule gives (marked NO)\n");
	return all_ok ? 0 : 1;
}
