// SPDX-License-Identifier: MIT OR GPL-2.0
// libFuzzer target: the module on a simulated host, driven by any input.
//
// An input is a board followed by a bounded sequence of operations.  The
// board: which board flags the host exports (any int, set at every load),
// whether each LPC bridge is there and what its GPIOBASE holds, whether the
// UART and the serial controller are there, and whether another driver holds
// misc minor 3.  The operations: load and unload; open, dup and close;
// reads and writes of any length and content through any descriptor, from
// user buffers that may be short, absent or set to fault; scripted answers,
// fault modes, line settings and unsolicited bytes for the serial
// controller; answers and fault modes for the I2C controller; time passing
// between calls.
//
// After every operation the target checks, and traps on the first breach:
//   - the guard bytes around every user buffer are intact, and every byte of
//     a user buffer that the module did not have to write is as it was;
//   - no PCI reference is kept, no port at the bottom of I/O space (the
//     legacy DMA and timer registers, where a wrapped or unset GPIO base
//     would land) is ever touched, and the GPIO base after a load is the one
//     its bridge's GPIOBASE gives, unset when the read failed or the block
//     would run past 0xFFFF;
//   - the operation's result is one the driver documents for it;
//   - it finished within its worst-case virtual time (bounds below), and
//     only load and an open's work item slept (the target lets every open's
//     work item end before the next operation);
//   - on the UART board, every byte that the module took from the UART
//     during a write went exactly once into the drain that logged it or
//     into the frame, the frame is as long as its length byte says, the
//     write failed exactly when a frame byte timed out or came with a line
//     error, shown by any LSR read of the write since the RBR read before it
//     (each such byte with its line, naming the error and position), an
//     empty command drains nothing, a port that reads 0xFF at the write's
//     first two LSR reads (no UART) fails it there with its line and stores
//     no frame, a drain that hits its bound fails the write before anything
//     is sent and stores no frame, and a read returns exactly the frame of
//     the last completed write (0 before any, -1 for a short buffer),
//     without touching a port;
//   - on the I2C board, a successful transaction took exactly its time on
//     the clock, a write delivered every byte to the controller, a read
//     handed back exactly the 4 bytes the controller sent, and one begun
//     while a device holds the released SDA low clears the bus: a device
//     that lets go within nine clock pulses (for a 1 of its byte or for
//     good) costs exactly those, the START and STOP of the clear and a look
//     again, with its line, before the transaction runs, or fails it with
//     its line where the device takes SDA again after that STOP; one that
//     never lets go fails the transaction with its line after nine pulses,
//     with no START.
// Writes past command_msg or sc_response_msg are caught by AddressSanitizer
// (the module is built with it, globals carry redzones), undefined
// behaviour by UBSan.
//
// Recording is off (port log, waits, trace): what the checks need comes
// from two taps on the port bus and the kernel log, which is not rate
// limited here.
#include "fuzz_check.h"
#include "module_coverage.h"

#include "sim/boards/pelna/pelna_board.h"
#include "sim/boards/sm/sm_board.h"
#include "sim/host/host.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <limits>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern "C" {
__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t glent_fuzz_module_edges[GLENT_FUZZ_MODULE_EDGES];
}

namespace {

using sim::Nanos;
using sim::us;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t max_ops = 40;
// Each exchange on the UART board can cost tens of thousands of port reads;
// the cap keeps an input cheap without hiding any path.
constexpr int max_transfers = 6;
constexpr std::uint64_t max_accesses = 1'000'000;

constexpr std::size_t msg_size = 260; // command_msg and sc_response_msg
constexpr std::uint16_t com2 = 0x2F8;

// Lines the checks read back from the kernel log.
const std::string timeout_line = "Didn't receive any data from UART1 i: 0\n";
const std::string write_failed = "<2>Glent Write Failed\n";
const std::string read_failed = "<2>Glent Read Failed\n";
const std::string register_failed = "<4>Couldn't register misc device 3, ";
const std::string discarded_prefix = "<4>glent: discarded ";
const std::string drain_full = "<4>glent: UART1 receiver not empty after discarding 512 bytes\n";
const std::string sda_held_low = "<4>glent: I2C SDA held low by a device before START, bus not free\n";
const std::string no_uart = "<4>glent: no UART1 at 0x2F8: its LSR reads 0xFF\n";
std::string bus_cleared(int pulses)
{
	return "<4>glent: I2C bus cleared: SDA let go after " + std::to_string(pulses) + " clock pulse" +
	       (pulses == 1 ? "" : "s") + "\n";
}

// The line that a frame byte with a line error gets: the first error the LSR
// shows, in the module's order.
std::string line_error(std::uint8_t lsr, std::size_t position)
{
	const char *name = lsr & 0x10   ? "break"
			   : lsr & 0x08 ? "framing error"
			   : lsr & 0x04 ? "parity error"
					: "overrun";
	return std::string("<4>glent: UART1 ") + name + " at frame byte " + std::to_string(position) + "\n";
}
constexpr std::uint8_t lsr_line_errors = 0x1E; // OE, PE, FE, BI

using fuzz_check::check;

// --- worst-case durations -------------------------------------------------
//
// Every port access costs a (host.ports.access_cost); waits are as the
// module makes them.  The loop bounds are the module's own: 99 LSR polls per
// received byte, 10000 LSR polls per wait for THRE, 512 bytes per drain.
//
// UART board:
//   gpio_control           6 reads + at most 3 writes          9a     (0 with no base)
//   direction/reset line   one gpio_control                    9a
//   send one byte          line, 500 us, THRE wait (10000a), THR write (a),
//                          THRE wait (10000a), line            20019a + 500 us
//   receive one byte       line (9a), at most 99 LSR polls each followed by
//                          40 us when empty, RBR (a)           109a + 3960 us
//   drain                  a second LSR read when the first shows 0xFF,
//                          513 LSR reads + 512 RBR reads       1026a
//   UART set-up            12 accesses                         12a
//   controller reset       2 lines, 100 + 1200 ms asleep, drain, line
//                                                              1053a + 1300 ms
//   exchange of n command bytes: drain, n x (send + 1 ms), 10 ms, 3 header
//     bytes, 10 ms, the rest of at most 259 frame bytes, at most 32
//     flow-control bytes each followed by 12 ms
//       1026a + n (20019a + 1500 us) + 20 ms + 259 (109a + 3960 us)
//       + 32 (20019a + 12500 us)
// I2C board, while the base is set (every step succeeds; no wait, no access
// while it is unset):
//   level change 6a + 100 us, SDA turn 4a, SDA sample 5a, bus check 3a
//   START 31a + 400 us, STOP 32a + 400 us, bit sent 24a + 400 us,
//   bit read 21a + 200 us, ACK read 25a + 200 us, ACK/NACK sent 28a + 400 us
//   byte sent 196a + 3200 us, byte read 172a + 1600 us
//   write of n bytes  START, 0xE2, ACK, n x (byte, ACK), STOP
//                     = (284 + 221 n) a + (4200 + 3400 n) us, exactly when acked,
//                     less when the controller stops acknowledging
//   read              START, 0xE3, ACK, 4 x (byte, ACK/NACK), STOP
//                     = 1084a + 12200 us, exactly when acked
//   controller reset  2 x gpio_controlz (6a) + 100 us + 10 ms = 12a + 10100 us
//   bus clear         k clock pulses (SCL low, SCL high, a bus check), then
//                     SDA taken low, one clock, SDA let go (3 level changes,
//                     SDA turned, a settling wait), a bus check
//                     = k (15a + 200 us) + 25a + 400 us; nine pulses at most,
//                     and nothing after them when SDA stays held; the START
//                     after a clear does not turn SDA first (4a fewer)
struct Bounds {
	Nanos a;

	Nanos line() const { return 9 * a; }
	Nanos send_byte() const { return 20019 * a + us(500); }
	Nanos receive_byte() const { return 109 * a + us(3960); }
	Nanos drain() const { return 1026 * a; }
	Nanos uart_reset() const { return 12 * a + 1053 * a + sim::ms(1300); }
	Nanos exchange(std::size_t n) const
	{
		return drain() + n * (send_byte() + us(1000)) + sim::ms(20) + 259 * receive_byte() +
		       32 * (send_byte() + sim::ms(12));
	}
	Nanos i2c_write(std::size_t n) const { return (284 + 221 * n) * a + us(4200 + 3400 * n); }
	Nanos i2c_read() const { return 1084 * a + us(12200); }
	Nanos i2c_bus_check() const { return 3 * a; }
	Nanos i2c_pulse() const { return 15 * a + us(200); }
	// The clear and the START after it, beyond a START's own time.
	Nanos i2c_cleared(int pulses) const { return pulses * i2c_pulse() + 21 * a + us(400); }
	// A clear whose look after the STOP finds SDA taken again.
	Nanos i2c_retaken(int pulses) const { return i2c_bus_check() + pulses * i2c_pulse() + 25 * a + us(400); }
	Nanos i2c_not_cleared() const { return i2c_bus_check() + 9 * i2c_pulse(); }
	Nanos i2c_sda_turn() const { return 4 * a; }
	Nanos i2c_reset() const { return 12 * a + us(10100); }
};

// --- taps on the port bus -------------------------------------------------

// A device in front of the others that sees every access of its ports and
// hands it on to whichever device behind it claims the port, as the bus
// would have.
class Tap : public sim::PortDevice {
public:
	std::vector<sim::PortDevice *> behind;

	std::uint32_t forward_read(std::uint16_t port, int width)
	{
		for (sim::PortDevice *d : behind)
			if (d->claims(port, width))
				return d->read(port, width);
		return width == 1 ? 0xFFu : 0xFFFFFFFFu;
	}
	void forward_write(std::uint16_t port, int width, std::uint32_t value)
	{
		for (sim::PortDevice *d : behind)
			if (d->claims(port, width)) {
				d->write(port, width, value);
				return;
			}
	}
	void write(std::uint16_t port, int width, std::uint32_t value) override { forward_write(port, width, value); }
};

// Byte reads of COM2's first register: with the divisor latch closed, the
// bytes the module took from the receiver, each with the line errors that
// the LSR reads since the RBR read before it showed (a 16550 shows them for
// the character at the top of the receiver, and any LSR read clears them).
// And the LSR values read, in order.  Both since begin().
class RbrTap : public Tap {
public:
	struct Read {
		Nanos time;
		std::uint8_t value;
		std::uint8_t errors;
	};
	explicit RbrTap(sim::Clock &clock) : clock_(clock) {}
	std::vector<Read> reads;
	std::vector<std::uint8_t> lsr;

	void begin()
	{
		reads.clear();
		lsr.clear();
		errors_ = 0;
	}
	bool claims(std::uint16_t port, int width) const override
	{
		return (port == com2 || port == com2 + 5) && width == 1;
	}
	std::uint32_t read(std::uint16_t port, int width) override
	{
		std::uint32_t v = forward_read(port, width);
		if (port == com2 + 5) {
			lsr.push_back(static_cast<std::uint8_t>(v));
			errors_ |= static_cast<std::uint8_t>(v & lsr_line_errors);
		} else {
			reads.push_back({clock_.now(), static_cast<std::uint8_t>(v), errors_});
			errors_ = 0;
		}
		return v;
	}

private:
	sim::Clock &clock_;
	std::uint8_t errors_ = 0;
};

// The ports at the bottom of I/O space, where no device of these boards
// lives: touched only if the module used an unset base (a GPIO block at 0),
// or a base whose block runs past 0xFFFF and wraps round.
class LowPortTap : public Tap {
public:
	const std::uint32_t *gpio_base = nullptr; // the module's, while loaded
	bool touched_unset = false;
	bool touched = false;

	bool claims(std::uint16_t port, int) const override { return port < 0x40; }
	std::uint32_t read(std::uint16_t port, int width) override
	{
		note();
		return forward_read(port, width);
	}
	void write(std::uint16_t port, int width, std::uint32_t value) override
	{
		note();
		forward_write(port, width, value);
	}

private:
	void note()
	{
		touched = true;
		if (gpio_base && *gpio_base == 0)
			touched_unset = true;
	}
};

// --- the run ----------------------------------------------------------------

class Run {
public:
	explicit Run(FuzzedDataProvider &in) : in_(in), rbr_(host_.clock), bounds_{host_.ports.access_cost}
	{
		host_.ports.recording = false;
		host_.recording_waits = false;
		host_.trace.enabled = false;
		// Every drain's line counts its bytes, and every line is checked:
		// the kernel's rate limit on the module's warnings is lifted.
		host_.log_limit.burst = std::numeric_limits<int>::max();
		make_boards();
	}

	~Run()
	{
		for (const auto &f : fds_)
			host_.close(f.first);
		if (host_.loader.loaded())
			host_.unload();
	}

	void go()
	{
		for (std::size_t i = 0; i < max_ops && in_.remaining_bytes() > 0 && !spent(); ++i) {
			step();
			check(host_.user.guards_intact(), "a copy wrote past a user buffer");
			check(host_.pci.refs_held() == 0, "a PCI reference was kept", host_.pci.refs_held());
			check(!low_.touched_unset, "a GPIO register was touched while the base was unset");
			check(!low_.touched, "a port at the bottom of I/O space was touched");
		}
	}

private:
	// A UART whose LSR never shows THRE costs 20000 reads a byte sent: past
	// this many port accesses an input has shown what it can.
	bool spent() const { return host_.ports.reads() + host_.ports.writes() > max_accesses; }

	// The board, and the taps put in front of its port devices in the order
	// the devices claim ports.
	void make_boards()
	{
		unsigned parts = in_.ConsumeIntegral<std::uint8_t>();
		pelna_flag_ = flag_value(in_.ConsumeIntegral<std::uint8_t>());
		sm_flag_ = flag_value(in_.ConsumeIntegral<std::uint8_t>());

		sim::PelnaBoardOptions po;
		po.bridge = parts & 1;
		po.uart = !(parts & 2);
		po.controller = !(parts & 4);
		po.set_board_flags = false;
		po.gpiobase = gpiobase(0x0481);
		sim::SmBoardOptions so;
		so.bridge = parts & 8;
		so.gpiobase = gpiobase(0x0501);
		so.set_board_flags = false;
		so.trace = false;
		if (parts & 16)
			host_.misc.reserve(3);
		minor_taken_ = parts & 16;

		pelna_.emplace(host_, po);
		sm_.emplace(host_, so);
		// A bridge whose configuration reads fail hands back all ones.
		if (pelna_->has_bridge())
			pelna_->bridge().config_reads_fail = parts & 32;
		if (sm_->has_bridge())
			sm_->bridge().config_reads_fail = parts & 64;

		std::vector<sim::PortDevice *> order;
		if (pelna_->has_bridge())
			order.push_back(&pelna_->gpio());
		if (pelna_->has_uart())
			order.push_back(&pelna_->uart());
		if (sm_->has_bridge())
			order.push_back(&sm_->gpio());
		for (sim::PortDevice *d : order)
			host_.ports.detach(d);
		rbr_.behind = order;
		low_.behind = order;
		host_.ports.attach(&rbr_);
		host_.ports.attach(&low_);
		for (sim::PortDevice *d : order)
			host_.ports.attach(d);
	}

	// Board flags are ints: mostly 0 or 1, but any value counts as set.
	static int flag_value(std::uint8_t b)
	{
		if (b < 128)
			return b & 1;
		return static_cast<int>(b * 0x01010101u);
	}

	std::uint32_t gpiobase(std::uint32_t usual)
	{
		std::uint8_t how = in_.ConsumeIntegral<std::uint8_t>();
		if (how < 160)
			return usual;
		if (how < 176) // at the top of I/O space, where a block would run past its end
			return 0xFF80u | in_.ConsumeIntegral<std::uint8_t>();
		if (how < 200)
			return in_.ConsumeIntegral<std::uint16_t>();
		return in_.ConsumeIntegral<std::uint32_t>();
	}

	enum Op : std::uint8_t {
		op_load,
		op_unload,
		op_open,
		op_close,
		op_dup,
		op_write,
		op_read,
		op_fail_copies,
		op_serial_fault,
		op_serial_script,
		op_serial_inject,
		op_serial_line,
		op_serial_timing,
		op_i2c_fault,
		op_i2c_answer,
		op_time,
		op_minor,
		op_count
	};

	void step()
	{
		static const char *const names[op_count] = {
			"load",          "unload",      "open",         "close",         "dup",           "write",
			"read",          "fail_copies", "serial_fault", "serial_script", "serial_inject", "serial_line",
			"serial_timing", "i2c_fault",   "i2c_answer",   "time",          "minor"};
		std::uint8_t op = in_.ConsumeIntegral<std::uint8_t>() % op_count;
		Nanos t0 = host_.clock.now();
		std::size_t log0 = host_.log.size();
		run_op(op);
		if (verbose()) {
			std::fprintf(stderr, "%-14s %12.6f ms  result %lld\n", names[op],
				     (host_.clock.now() - t0) / 1e6, last_result_);
			std::vector<sim::LogLine> lines = host_.log.lines();
			for (std::size_t i = log0; i < lines.size() && i < log0 + 6; ++i)
				std::fprintf(stderr, "    log: %s", lines[i].raw.c_str());
		}
		last_result_ = 0;
	}

	// GLENT_FUZZ_VERBOSE=1 prints each operation of an input, to read a
	// crash or a seed by.
	static bool verbose()
	{
		static const bool on = std::getenv("GLENT_FUZZ_VERBOSE") != nullptr;
		return on;
	}

	void run_op(std::uint8_t op)
	{
		switch (op) {
		case op_load: load(); break;
		case op_unload: unload(); break;
		case op_open: open(); break;
		case op_close: close(); break;
		case op_dup: dup(); break;
		case op_write: write(); break;
		case op_read: read(); break;
		case op_fail_copies: fail_copies(); break;
		case op_serial_fault: serial_fault(); break;
		case op_serial_script: serial_script(); break;
		case op_serial_inject: serial_inject(); break;
		case op_serial_line: serial_line(); break;
		case op_serial_timing: serial_timing(); break;
		case op_i2c_fault: i2c_fault(); break;
		case op_i2c_answer: i2c_answer(); break;
		case op_time: host_.clock.advance(in_.ConsumeIntegralInRange<Nanos>(0, sim::ms(40))); break;
		case op_minor: minor(); break;
		default: break;
		}
	}

	// --- measuring one call -------------------------------------------------

	struct Mark {
		Nanos time, slept;
		std::uint64_t accesses;
		std::size_t log;
	};
	Mark mark() const
	{
		return {host_.clock.now(), host_.clock.sleep_total(), host_.ports.reads() + host_.ports.writes(),
			host_.log.size()};
	}
	Nanos elapsed(const Mark &m) const { return host_.clock.now() - m.time; }
	Nanos slept(const Mark &m) const { return host_.clock.sleep_total() - m.slept; }
	std::uint64_t accesses(const Mark &m) const { return host_.ports.reads() + host_.ports.writes() - m.accesses; }
	std::vector<sim::LogLine> log_since(const Mark &m) const
	{
		std::vector<sim::LogLine> all = host_.log.lines();
		return {all.begin() + static_cast<std::ptrdiff_t>(std::min(m.log, all.size())), all.end()};
	}
	void expect_nothing_happened(const Mark &m, const char *what) const
	{
		check(elapsed(m) == 0 && accesses(m) == 0, what, static_cast<long long>(elapsed(m)),
		      static_cast<long long>(accesses(m)));
	}

	bool pelna() const { return loaded_pelna_ != 0; }
	bool sm() const { return loaded_sm_ != 0; }

	// --- the module's life --------------------------------------------------

	void load()
	{
		bool was_loaded = host_.loader.loaded();
		host_.set_board({pelna_flag_, sm_flag_});
		Mark m = mark();
		int rc = host_.load("glent_fuzz_module");
		last_result_ = rc;
		if (was_loaded) {
			check(rc == -EEXIST, "a second load", rc);
			return;
		}
		if (minor_taken_) {
			check(rc == -16, "load with minor 3 taken", rc);
			std::vector<sim::LogLine> l = log_since(m);
			check(l.size() == 1 && l[0] == register_failed, "the registration failure line",
			      static_cast<long long>(l.size()));
			expect_nothing_happened(m, "a failed load touched the hardware");
			return;
		}
		check(rc == 0, "load", rc);
		latch_low_ = false;
		loaded_pelna_ = pelna_flag_;
		loaded_sm_ = sm_flag_;
		has_frame_ = false;
		frame_.clear();
		low_.gpio_base = static_cast<const std::uint32_t *>(host_.loader.symbol("gpio_base"));
		check(low_.gpio_base != nullptr, "the module's gpio_base");

		check(*low_.gpio_base == expected_base(), "the GPIO base after load", *low_.gpio_base, expected_base());

		Nanos bound = (pelna() ? bounds_.uart_reset() : 0) + (sm() ? bounds_.i2c_reset() : 0);
		check(elapsed(m) <= bound, "load took too long", static_cast<long long>(elapsed(m)),
		      static_cast<long long>(bound));
		check(slept(m) == (pelna() ? sim::ms(1300) : 0), "load slept", static_cast<long long>(slept(m)));
	}

	void unload()
	{
		bool was_loaded = host_.loader.loaded();
		int rc = host_.unload();
		last_result_ = rc;
		if (!was_loaded) {
			check(rc == -ENOENT, "unload with nothing loaded", rc);
			return;
		}
		if (!fds_.empty()) {
			check(rc == -EBUSY, "unload while a file is open", rc);
			return;
		}
		check(rc == 0, "unload", rc);
		low_.gpio_base = nullptr;
	}

	void open()
	{
		Mark m = mark();
		int fd = host_.open();
		last_result_ = fd;
		if (!host_.loader.loaded()) {
			check(fd == -ENODEV, "open with nothing loaded", fd);
			return;
		}
		if (open_files_ > 0) {
			check(fd == -16, "a second open", fd);
			expect_nothing_happened(m, "a refused open did something");
			return;
		}
		check(fd >= 0, "open", fd);
		int file = next_file_++;
		fds_[fd] = file;
		++open_files_;
		if (pelna()) {
			// The open queues the bring-up as the module's work item and
			// returns at once; the kernel thread begins it as the open
			// returns.  A read of no bytes, the file's first call here,
			// waits for it and does nothing else.
			check(host_.files.returned_at() == m.time, "open on the UART board took time",
			      static_cast<long long>(host_.files.returned_at() - m.time));
			host_.settle(fd);
			check(slept(m) == sim::ms(1300), "open's reset sleep", static_cast<long long>(slept(m)));
			check(elapsed(m) <= bounds_.uart_reset(), "open took too long",
			      static_cast<long long>(elapsed(m)));
		} else {
			expect_nothing_happened(m, "open off the UART board did something");
		}
	}

	int pick_fd()
	{
		std::uint8_t k = in_.ConsumeIntegral<std::uint8_t>();
		if (fds_.empty() || k >= 240)
			return 1000 + k; // a descriptor nobody holds
		auto it = fds_.begin();
		std::advance(it, k % fds_.size());
		return it->first;
	}

	void close()
	{
		int fd = pick_fd();
		int rc = host_.close(fd);
		last_result_ = rc;
		auto it = fds_.find(fd);
		if (it == fds_.end()) {
			check(rc == -EBADF, "close of a bad descriptor", rc);
			return;
		}
		check(rc == 0, "close", rc);
		int file = it->second;
		fds_.erase(it);
		bool last = std::none_of(fds_.begin(), fds_.end(), [&](const auto &f) { return f.second == file; });
		if (last)
			--open_files_;
	}

	void dup()
	{
		int fd = pick_fd();
		int nfd = host_.files.dup(fd);
		auto it = fds_.find(fd);
		if (it == fds_.end()) {
			check(nfd == -EBADF, "dup of a bad descriptor", nfd);
			return;
		}
		check(nfd >= 0, "dup", nfd);
		fds_[nfd] = it->second;
	}

	// --- user memory ---------------------------------------------------------

	// A user buffer for a call of len bytes: as long as the call says, or
	// shorter, or no buffer at all.  Returns the pointer and how many bytes
	// a copy can reach there.
	struct UserArea {
		std::uint8_t *ptr = nullptr;
		std::size_t reach = 0;
		Bytes before;
	};
	UserArea user_area(std::size_t len, bool fill_from_input)
	{
		UserArea u;
		std::uint8_t shape = in_.ConsumeIntegral<std::uint8_t>();
		if (shape >= 250)
			return u; // a bad pointer: nothing is reachable
		std::size_t size = len;
		if (shape >= 220)
			size = len ? in_.ConsumeIntegralInRange<std::size_t>(0, len - 1) : 0;
		size = std::min<std::size_t>(size, 1024);
		sim::UserBuffer b = host_.user.alloc(size, 0xCC);
		if (fill_from_input) {
			Bytes content = in_.ConsumeBytes<std::uint8_t>(size);
			b.set(content);
		}
		u.ptr = b.data();
		u.reach = size;
		u.before = b.bytes();
		return u;
	}

	// Mirrors the user memory's fault injection: the next count copies of at
	// least one byte stop after `after` bytes.
	void fail_copies()
	{
		fail_count_ = in_.ConsumeIntegralInRange<int>(0, 3);
		fail_after_ = in_.ConsumeIntegralInRange<unsigned long>(0, 300);
		host_.user.fail_copies(fail_count_, fail_after_);
	}
	// The bytes a copy of n bytes from or to u moves.
	std::size_t copy_reach(const UserArea &u, std::size_t n)
	{
		if (n == 0)
			return 0;
		std::size_t limit = n;
		if (fail_count_ > 0) {
			--fail_count_;
			limit = std::min<std::size_t>(n, fail_after_);
		}
		return std::min(limit, u.reach);
	}

	std::size_t call_length()
	{
		std::uint8_t how = in_.ConsumeIntegral<std::uint8_t>();
		if (how < 200)
			return in_.ConsumeIntegralInRange<std::size_t>(0, 24);
		if (how < 250)
			return in_.ConsumeIntegralInRange<std::size_t>(0, msg_size + 10);
		return in_.ConsumeIntegral<std::size_t>(); // any size_t at all
	}

	bool transfer_allowed() { return transfers_++ < max_transfers; }

	// --- write -----------------------------------------------------------------

	void write()
	{
		int fd = pick_fd();
		std::size_t len = call_length();
		if (!fds_.count(fd) || !transfer_allowed()) {
			if (!fds_.count(fd))
				check(host_.files.write(fd, nullptr, len) == -EBADF, "write on a bad descriptor");
			return;
		}
		UserArea u = user_area(len, true);
		rbr_.begin();
		I2cExpect i2c = i2c_expect();
		Mark m = mark();
		glent_ssize_t rc = host_.files.write(fd, u.ptr, len);
		last_result_ = rc;
		check(slept(m) == 0, "a write slept", static_cast<long long>(slept(m)));

		if (!pelna() && !sm()) {
			check(rc == 0, "write with neither board", rc);
			expect_nothing_happened(m, "write with neither board did something");
			return;
		}
		if (len > msg_size) {
			check(rc == -EINVAL, "an over-long write", rc);
			expect_nothing_happened(m, "an over-long write did something");
			return;
		}
		std::size_t got = copy_reach(u, len);
		if (got < len) {
			check(rc == -EFAULT, "a write whose copy faulted", rc);
			expect_nothing_happened(m, "a faulted write did something");
			return;
		}
		if (pelna()) {
			check_exchange(m, rc, len);
		} else {
			if (!check_sda_held(m, rc, i2c))
				check_i2c_write(
					m, rc,
					Bytes(u.before.begin(), u.before.begin() + static_cast<std::ptrdiff_t>(len)),
					i2c);
			i2c_started(i2c);
		}
	}

	// What the module took from the UART during the write, against what it
	// stored and reported.
	void check_exchange(const Mark &m, glent_ssize_t rc, std::size_t len)
	{
		check(rc == 0 || rc == -1, "an exchange's result", rc);
		check(elapsed(m) <= bounds_.exchange(len), "an exchange took too long",
		      static_cast<long long>(elapsed(m)), static_cast<long long>(bounds_.exchange(len)));

		std::vector<sim::LogLine> lines = log_since(m);

		// No UART: two LSR reads of 0xFF, one line, nothing else, no frame.
		if (rbr_.lsr.size() >= 2 && rbr_.lsr[0] == 0xFF && rbr_.lsr[1] == 0xFF) {
			check(rc == -1, "a write with no UART reported success", rc);
			check(lines.size() == 2 && lines[0] == no_uart && lines[1] == write_failed,
			      "no UART without its lines", static_cast<long long>(lines.size()));
			check(accesses(m) == 2 && rbr_.reads.empty(), "no UART: more than the two LSR reads",
			      static_cast<long long>(accesses(m)));
			frame_.clear();
			has_frame_ = true;
			return;
		}
		std::size_t dropped = 0;
		bool full = false;
		std::vector<Nanos> timeouts;
		for (const sim::LogLine &l : lines) {
			if (l.raw.rfind(discarded_prefix, 0) == 0)
				dropped = std::strtoul(l.raw.c_str() + discarded_prefix.size(), nullptr, 10);
			else if (l.raw == drain_full)
				full = true;
			else if (l.raw == timeout_line)
				timeouts.push_back(l.time);
		}
		// An empty command collects what is waiting: nothing is drained.
		check(len != 0 || (dropped == 0 && !full), "an empty command drained the receiver");
		check(dropped <= rbr_.reads.size(), "the drain logged more than it read",
		      static_cast<long long>(dropped));

		// A receiver that the drain cannot empty: nothing sent, no frame.
		if (full) {
			check(rc == -1, "a write past a receiver that never empties reported success", rc);
			check(rbr_.reads.size() == 512, "the drain's reads", static_cast<long long>(rbr_.reads.size()));
			check(lines.size() == 2 && lines.back() == write_failed, "a drain's failure without its lines",
			      static_cast<long long>(lines.size()));
			frame_.clear();
			has_frame_ = true;
			return;
		}

		// Frame slots in time order: each a byte read from the UART or a
		// timeout.  A timeout's line and the next read are at least one port
		// access apart, so time orders them.
		struct Slot {
			Nanos time;
			bool timed_out;
			std::uint8_t value;
			std::uint8_t errors; // the line errors the LSR showed for the byte
		};
		std::vector<Slot> slots;
		for (std::size_t i = dropped; i < rbr_.reads.size(); ++i)
			slots.push_back({rbr_.reads[i].time, false, rbr_.reads[i].value, rbr_.reads[i].errors});
		for (Nanos t : timeouts)
			slots.push_back({t, true, 0xFF, 0});
		std::stable_sort(slots.begin(), slots.end(),
				 [](const Slot &x, const Slot &y) { return x.time < y.time; });

		check(slots.size() >= 3, "an exchange without a header", static_cast<long long>(slots.size()));
		std::size_t frame_len = slots[2].value + 4u;
		check(slots.size() == frame_len, "frame bytes lost or read twice", static_cast<long long>(slots.size()),
		      static_cast<long long>(frame_len));
		std::size_t spoilt = 0;
		for (std::size_t p = 0; p < slots.size(); ++p) {
			if (!slots[p].errors)
				continue;
			++spoilt;
			std::string want = line_error(slots[p].errors, p);
			check(std::any_of(lines.begin(), lines.end(),
					  [&](const sim::LogLine &l) { return l.raw == want; }),
			      "a frame byte with a line error without its line", static_cast<long long>(p),
			      slots[p].errors);
		}
		check((rc == -1) == (!timeouts.empty() || spoilt != 0),
		      "a frame with a byte missing or spoilt reported as success, or the reverse", rc,
		      static_cast<long long>(timeouts.size() + spoilt));
		check(rc == 0 || lines.back() == write_failed, "a failed exchange without its line");

		frame_.clear();
		for (const Slot &s : slots)
			frame_.push_back(s.value);
		has_frame_ = true;
	}

	// What an I2C transaction is to do, worked out before it: whether a
	// device holds the released SDA low on the bus the module drives, for
	// how many clock pulses (or for ever), and whether the controller then
	// acknowledges.
	struct I2cExpect {
		int held = 0;       // pulses to clear the bus; I2cController::for_ever: never; 0: not held
		bool again = false; // the device takes SDA again after the clear's STOP
		bool takes = false;
		bool latch_low = false; // the module's SDA latch, left low by an earlier clear
		std::size_t clocks = 0;
	};
	I2cExpect i2c_expect()
	{
		I2cExpect e;
		if (!sm_->has_bridge())
			return e;
		const sim::I2cController &c = sm_->controller();
		e.clocks = sm_->decoder().clocks().size();
		if (sm_->sda().is_gpio() && sm_->sda().is_input())
			e.held = c.sda_pulses_left();
		e.again = c.stuck_again();
		e.latch_low = latch_low_;
		if (on_the_bus() && !c.in_reset()) {
			switch (c.fault()) {
			case sim::I2cController::Fault::none: e.takes = true; break;
			case sim::I2cController::Fault::sda_held_low:
				e.takes = e.held != sim::I2cController::for_ever && e.held != 0 && !e.again;
				break;
			case sim::I2cController::Fault::nack_at_byte: e.takes = true; break;
			// Every low phase of SCL the module makes here is far shorter than a millisecond.
			case sim::I2cController::Fault::scl_low_timeout: e.takes = true; break;
			default: break;
			}
		}
		return e;
	}
	// The module's START after its bus clear's STOP, which leaves SDA's latch
	// low, does not turn SDA first; any other START uses up that state.
	void i2c_started(const I2cExpect &e)
	{
		if (!on_the_bus() || e.held == sim::I2cController::for_ever)
			return;
		const bool cleared = e.held > 0;
		latch_low_ = cleared && e.again;
	}
	// A held SDA: the bus clear that the transaction begins with.  True when
	// the transaction ended there.
	bool check_sda_held(const Mark &m, glent_ssize_t rc, const I2cExpect &e)
	{
		if (e.held == 0 || !on_the_bus())
			return false;
		std::vector<sim::LogLine> lines = log_since(m);
		if (e.held != sim::I2cController::for_ever && !e.again) {
			check(!lines.empty() && lines.front() == bus_cleared(e.held), "a cleared bus without its line",
			      e.held);
			return false;
		}
		if (e.held != sim::I2cController::for_ever) {
			check(rc == -1, "a transaction on a bus whose SDA was taken again reported success", rc);
			check(!lines.empty() && lines.front() == sda_held_low, "an SDA taken again without its line");
			check(elapsed(m) == bounds_.i2c_retaken(e.held), "the bus clear's time when SDA is taken again",
			      static_cast<long long>(elapsed(m)));
			return true;
		}
		check(rc == -1, "a transaction on a bus whose SDA is held low reported success", rc);
		check(!lines.empty() && lines.front() == sda_held_low, "a held SDA without its line");
		check(elapsed(m) == bounds_.i2c_not_cleared(), "the bus clear's time",
		      static_cast<long long>(elapsed(m)));
		check(sm_->decoder().clocks().size() == e.clocks + 9, "the bus clear's nine pulses",
		      static_cast<long long>(sm_->decoder().clocks().size() - e.clocks));
		return true;
	}
	// The time a bus clear adds to a transaction that follows it: none where
	// the module does not drive the bus the device holds.
	Nanos cleared_time(const I2cExpect &e) { return e.held > 0 && on_the_bus() ? bounds_.i2c_cleared(e.held) : 0; }
	// What a START that does not turn SDA first saves.
	Nanos unturned(const I2cExpect &e)
	{
		return e.held == 0 && e.latch_low && on_the_bus() ? bounds_.i2c_sda_turn() : 0;
	}

	void check_i2c_write(const Mark &m, glent_ssize_t rc, const Bytes &cmd, const I2cExpect &e)
	{
		check(rc == 0 || rc == -1, "an I2C write's result", rc);
		if (e.takes && (sm_->controller().fault() != sim::I2cController::Fault::nack_at_byte ||
				static_cast<std::size_t>(sm_->controller().nack_byte()) >= cmd.size()))
			check(rc == 0, "a write the controller takes failed", rc);
		const Nanos clear = e.held ? bounds_.i2c_cleared(9) : 0;
		check(elapsed(m) <= bounds_.i2c_write(cmd.size()) + clear, "an I2C write took too long",
		      static_cast<long long>(elapsed(m)), static_cast<long long>(bounds_.i2c_write(cmd.size())));
		if (rc == -1) {
			std::vector<sim::LogLine> lines = log_since(m);
			check(!lines.empty() && lines.back() == write_failed, "a failed I2C write without its line");
			return;
		}
		check(elapsed(m) == bounds_.i2c_write(cmd.size()) + cleared_time(e) - unturned(e),
		      "an acknowledged I2C write's time", static_cast<long long>(elapsed(m)),
		      static_cast<long long>(bounds_.i2c_write(cmd.size())));
		if (!on_the_bus())
			return;
		const auto &t = sm_->controller().transactions();
		check(!t.empty() && !t.back().read && t.back().bytes == cmd,
		      "the controller got other bytes than were written");
	}

	// Whether the module's GPIO base is the ICH9R block that the I2C bus
	// hangs on, and nothing else answers there first.  Otherwise a bus of
	// sorts is still driven (another block, or nothing: what SDA reads then
	// is whatever those ports give), and only the module's own consistency
	// can be checked.
	bool on_the_bus()
	{
		if (!sm_->has_bridge() || !low_.gpio_base)
			return false;
		std::uint32_t base = *low_.gpio_base;
		if (base == 0 || base != sm_->bridge().decoded_base())
			return false;
		return !(pelna_->has_bridge() && pelna_->gpio().claims(static_cast<std::uint16_t>(base), 4));
	}

	// --- read ------------------------------------------------------------------

	void read()
	{
		int fd = pick_fd();
		std::size_t len = call_length();
		if (!fds_.count(fd)) {
			check(host_.files.read(fd, nullptr, len) == -EBADF, "read on a bad descriptor");
			return;
		}
		if (sm() && !transfer_allowed())
			return;
		UserArea u = user_area(len, false);
		std::size_t transactions = sm_->has_bridge() ? sm_->controller().transactions().size() : 0;
		I2cExpect i2c = i2c_expect();
		Mark m = mark();
		glent_ssize_t rc = host_.files.read(fd, u.ptr, len);
		last_result_ = rc;
		check(slept(m) == 0, "a read slept", static_cast<long long>(slept(m)));

		if (sm()) {
			if (len < 4 || !check_sda_held(m, rc, i2c))
				check_i2c_read(m, rc, len, u, transactions, i2c);
			if (len >= 4)
				i2c_started(i2c);
			return;
		}
		expect_nothing_happened(m, "a read off the I2C board did something");
		if (!pelna() || !has_frame_) {
			check(rc == 0, "a read with no stored response", rc);
			expect_untouched(u, 0);
			return;
		}
		if (len < frame_.size()) {
			check(rc == -1, "a read shorter than the response", rc);
			expect_untouched(u, 0);
			return;
		}
		expect_handed(u, frame_, rc, static_cast<glent_ssize_t>(frame_.size()));
	}

	void check_i2c_read(const Mark &m, glent_ssize_t rc, std::size_t len, const UserArea &u,
			    std::size_t transactions_before, const I2cExpect &e)
	{
		if (len < 4) {
			check(rc == -EINVAL, "a short I2C read", rc);
			expect_nothing_happened(m, "a short I2C read did something");
			expect_untouched(u, 0);
			return;
		}
		check(elapsed(m) <= bounds_.i2c_read() + (e.held ? bounds_.i2c_cleared(9) : 0),
		      "an I2C read took too long", static_cast<long long>(elapsed(m)));
		if (e.takes)
			check(rc != -1, "a read the controller answers failed", rc);
		if (rc == -1) {
			std::vector<sim::LogLine> lines = log_since(m);
			check(!lines.empty() && lines.back() == read_failed, "a failed I2C read without its line");
			expect_untouched(u, 0);
			return;
		}
		check(elapsed(m) == bounds_.i2c_read() + cleared_time(e) - unturned(e),
		      "an acknowledged I2C read's time", static_cast<long long>(elapsed(m)));
		if (!on_the_bus()) {
			// No controller to compare with: the bytes are what SDA read,
			// and a read hands back 4 of them.
			std::size_t got = copy_reach(u, 4);
			check(rc == (got < 4 ? -EFAULT : 4), "an I2C read's result", rc);
			expect_untouched(u, got);
			return;
		}
		const auto &t = sm_->controller().transactions();
		check(t.size() == transactions_before + 1 && t.back().read && t.back().bytes.size() >= 4,
		      "an I2C read the controller did not see");
		Bytes answer(t.back().bytes.begin(), t.back().bytes.begin() + 4);
		expect_handed(u, answer, rc, 4);
	}

	// A read that hands back `want`: all of it, or -EFAULT with as much as
	// the copy reached; nothing beyond it is touched.
	void expect_handed(const UserArea &u, const Bytes &want, glent_ssize_t rc, glent_ssize_t full)
	{
		std::size_t got = copy_reach(u, want.size());
		if (got < want.size())
			check(rc == -EFAULT, "a read whose copy faulted", rc);
		else
			check(rc == full, "a read's length", rc, full);
		for (std::size_t i = 0; i < got; ++i)
			check(u.ptr[i] == want[i], "a byte handed back that the module did not receive",
			      static_cast<long long>(i));
		expect_untouched(u, got);
	}

	void expect_untouched(const UserArea &u, std::size_t from)
	{
		for (std::size_t i = from; i < u.reach; ++i)
			check(u.ptr[i] == u.before[i], "a read wrote a byte it had no business with",
			      static_cast<long long>(i));
	}

	// --- the far ends -----------------------------------------------------------

	// Each discovery that runs, in order, sets the base from its bridge's
	// GPIOBASE, unless the bridge is missing, its read fails, or the block
	// would run past the end of I/O space.
	std::uint32_t expected_base()
	{
		std::uint32_t base = 0;
		auto discover = [&](bool runs, sim::LpcBridge *bridge, std::uint32_t mask) {
			if (!runs || !bridge || bridge->config_reads_fail)
				return;
			std::uint32_t b = bridge->gpiobase() & mask;
			if (b + 64 <= 0x10000)
				base = b;
		};
		discover(pelna(), pelna_->has_bridge() ? &pelna_->bridge() : nullptr, 0xFFFE);
		discover(sm(), sm_->has_bridge() ? &sm_->bridge() : nullptr, 0xFFC0);
		return base;
	}

	sim::SccPeer *peer() { return pelna_->has_controller() ? &pelna_->peer() : nullptr; }

	// A row of a controller's fault table, each argument anywhere in its
	// range or, where it may be left out, its default; row 0 is no fault.
	template <typename Model>
	const sim::FaultMode<Model> *fault_row(const std::vector<sim::FaultMode<Model>> &modes,
					       sim::FaultValues &values)
	{
		std::size_t row = in_.ConsumeIntegral<std::uint8_t>() % (modes.size() + 1);
		if (row == 0)
			return nullptr;
		for (const sim::FaultArg &a : modes[row - 1].args) {
			if (a.fallback && in_.ConsumeIntegral<std::uint8_t>() < 64)
				values.push_back(*a.fallback);
			else
				values.push_back(in_.ConsumeIntegralInRange<unsigned long>(a.min, a.max));
		}
		return &modes[row - 1];
	}

	void serial_fault()
	{
		sim::FaultValues values;
		const auto *mode = fault_row(sim::SerialController::fault_modes(), values);
		if (!pelna_->has_controller())
			return;
		if (mode)
			mode->apply(pelna_->controller(), values);
		else
			pelna_->peer().fault = {};
	}

	void serial_script()
	{
		Bytes command = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(0, 6));
		Bytes frame;
		if (in_.ConsumeBool()) {
			// A well-formed frame: its length byte matches its data.
			Bytes data = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(0, 255));
			std::uint8_t h0 = in_.ConsumeIntegral<std::uint8_t>();
			std::uint8_t h1 = in_.ConsumeIntegral<std::uint8_t>();
			std::uint8_t trailer = in_.ConsumeIntegral<std::uint8_t>();
			frame = sim::SccPeer::frame(h0, h1, data, trailer);
		} else {
			frame = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(0, 40));
		}
		bool by_length = in_.ConsumeBool();
		if (sim::SccPeer *p = peer())
			p->script(command, frame, by_length);
	}

	void serial_inject()
	{
		Bytes b = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(1, 40));
		if (pelna_->has_controller())
			pelna_->controller().inject(b);
	}

	void serial_line()
	{
		static constexpr std::uint64_t rates[] = {9600, 9600, 4800, 19200, 9500, 115200, 1200};
		static constexpr sim::Parity parities[] = {sim::Parity::even, sim::Parity::none, sim::Parity::odd,
							   sim::Parity::mark, sim::Parity::space};
		sim::LineSettings s;
		s.clock = sim::BitClock::baud(rates[in_.ConsumeIntegral<std::uint8_t>() % std::size(rates)]);
		s.format.data_bits = in_.ConsumeIntegralInRange<int>(5, 8);
		s.format.parity = parities[in_.ConsumeIntegral<std::uint8_t>() % std::size(parities)];
		s.format.stop_bits = in_.ConsumeIntegralInRange<int>(1, 2);
		if (pelna_->has_controller())
			pelna_->controller().line = s;
	}

	void serial_timing()
	{
		Nanos gap = in_.ConsumeIntegralInRange<Nanos>(us(200), sim::ms(5));
		Nanos boot = in_.ConsumeIntegralInRange<Nanos>(0, sim::ms(2000));
		Nanos window = in_.ConsumeIntegralInRange<Nanos>(0, sim::ms(20));
		Bytes startup = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(0, 20));
		if (sim::SccPeer *p = peer()) {
			p->command_gap = gap;
			p->startup_delay = boot;
			p->window_delay = window;
			p->startup = startup;
		}
	}

	void i2c_fault()
	{
		sim::FaultValues values;
		const auto *mode = fault_row(sim::I2cController::fault_modes(), values);
		if (!sm_->has_bridge())
			return;
		sim::I2cController &c = sm_->controller();
		if (mode)
			mode->apply(c, values);
		else
			c.set_fault(sim::I2cController::Fault::none);
	}

	void i2c_answer()
	{
		std::array<std::uint8_t, 4> a{};
		for (std::uint8_t &b : a)
			b = in_.ConsumeIntegral<std::uint8_t>();
		if (sm_->has_bridge())
			sm_->controller().set_answer(a);
	}

	void minor()
	{
		minor_taken_ = in_.ConsumeBool();
		if (minor_taken_)
			host_.misc.reserve(3);
		else
			host_.misc.release(3);
	}

	FuzzedDataProvider &in_;
	sim::Host host_;
	RbrTap rbr_;
	LowPortTap low_;
	Bounds bounds_;
	std::optional<sim::PelnaBoard> pelna_;
	std::optional<sim::SmBoard> sm_;

	int pelna_flag_ = 0, sm_flag_ = 0;     // what the host exports at the next load
	bool latch_low_ = false;               // the module's SDA latch: see i2c_started()
	int loaded_pelna_ = 0, loaded_sm_ = 0; // what the module saw at its load
	bool minor_taken_ = false;

	std::map<int, int> fds_; // descriptor -> open file
	int next_file_ = 0;
	int open_files_ = 0;
	int transfers_ = 0;
	long long last_result_ = 0;

	int fail_count_ = 0;
	unsigned long fail_after_ = 0;

	bool has_frame_ = false; // the UART board's stored response
	Bytes frame_;
};

// A controller's fault table as fault_row() reads a row from an input:
// each row's name and, for each argument, its largest value and whether it
// may be left out.
template <typename Model> void print_fault_rows(const std::vector<sim::FaultMode<Model>> &modes)
{
	std::printf("[");
	for (std::size_t i = 0; i < modes.size(); ++i) {
		std::printf("%s{\"name\":\"%s\",\"args\":[", i ? "," : "", modes[i].name);
		for (std::size_t k = 0; k < modes[i].args.size(); ++k)
			std::printf("%s{\"min\":%lu,\"max\":%lu,\"optional\":%s}", k ? "," : "", modes[i].args[k].min,
				    modes[i].args[k].max, modes[i].args[k].fallback ? "true" : "false");
		std::printf("]}");
	}
	std::printf("]");
}

} // namespace

// With GLENT_FUZZ_FAULT_TABLES set, the target prints the fault tables it
// reads an input's rows from, as JSON, and exits: tests/fuzz/make_corpus.py
// writes its seeds from them rather than from a copy.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (!std::getenv("GLENT_FUZZ_FAULT_TABLES"))
		return 0;
	std::printf("{\"serial\":");
	print_fault_rows(sim::SerialController::fault_modes());
	std::printf(",\"i2c\":");
	print_fault_rows(sim::I2cController::fault_modes());
	std::printf("}\n");
	std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	FuzzedDataProvider in(data, size);
	Run run(in);
	run.go();
	return 0;
}
