// SPDX-License-Identifier: MIT OR GPL-2.0
// The byte layer of the UART board's link: set-up, one byte each way with
// the direction handshake, the receive timeout, the controller's reset, and
// the bounds on every loop over the UART, on the virtual clock.
#include "support/case_names.h"
#include "support/pelna_board_fixture.h"

#include "glent/x86_duart.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <thread>

using namespace testing_support;
using namespace glent;
using sim::Dir;
using ::testing::ElementsAre;

namespace {

RegAccess in(int offset, std::uint32_t value) { return {Dir::in, offset, value}; }
RegAccess out(int offset, std::uint32_t value) { return {Dir::out, offset, value}; }

constexpr std::uint8_t lsr_idle = 0x60;    // THRE and TEMT, nothing received
constexpr std::uint8_t lsr_sending = 0x20; // THRE: the shift register has the byte
constexpr std::uint8_t lsr_byte_in = 0x61; // a byte waiting, transmitter idle

class UartLink : public PelnaBoardTest {
protected:
	void SetUp() override { host.trace.enabled = true; }

	void board_and_module(const sim::PelnaBoardOptions &options = {})
	{
		make_board(options);
		load();
	}

	// Lets the controller's bytes reach the UART.
	void inject_and_wait(const Bytes &bytes)
	{
		controller().inject(bytes);
		host.clock.advance(bytes.size() * char_8e1);
	}

	sim::Nanos direction_changed_at(bool level, sim::Nanos from) const
	{
		sim::Trace::SignalId dir = host.trace.find("uart", "direction");
		for (const sim::Trace::Change &c : host.trace.changes())
			if (c.signal == dir && c.time >= from && c.value == std::uint32_t(level))
				return c.time;
		return 0;
	}
};

// --- set-up ----------------------------------------------------------------------

struct SetUpCase {
	int port;
	std::uint16_t base;
	std::uint8_t lcr;
	sim::LineSettings line;
};

class UartSetUp : public UartLink, public ::testing::WithParamInterface<SetUpCase> {};

TEST_P(UartSetUp, WritesTheTwelveStepsBackToBackAndLeavesTheByteOperationsOnCom2)
{
	const SetUpCase &c = GetParam();
	board_and_module();
	sim::SerialWire tx1(host.clock, host.trace, "com1", "tx"), rx1(host.clock, host.trace, "com1", "rx");
	sim::Uart16550 com1(host, 0x3F8, tx1, rx1);
	sim::Uart16550 &uart = c.base == com2 ? board->uart() : com1;
	const sim::Nanos t0 = host.clock.now();

	MODULE_FN(x86_uart_init)(c.port);

	const std::uint8_t dlab = c.lcr | 0x80;
	EXPECT_THAT(uart_accesses(c.base),
		    ElementsAre(out(3, 0x00), out(1, 0x00), out(2, 0x00), out(3, dlab), out(0, 0x0C), out(1, 0x00),
				out(3, c.lcr), in(2, 0x01), in(5, lsr_idle), in(6, 0x00), out(2, 0x01), out(4, 0x03)));
	EXPECT_EQ(host.ports.log().size(), 12u) << "nothing but the chosen UART";
	EXPECT_TRUE(host.waits().empty());
	EXPECT_EQ(host.clock.now(), t0 + 12 * host.ports.access_cost) << "no pause between the steps";

	EXPECT_EQ(uart.divisor(), 12);
	EXPECT_EQ(uart.line().frame_time(), c.line.frame_time());
	EXPECT_EQ(uart.line().format.parity, c.line.format.parity);
	EXPECT_EQ(uart.line().format.data_bits, 8);
	EXPECT_TRUE(uart.fifo_enabled());
	EXPECT_EQ(uart.ier(), 0);
	EXPECT_EQ(uart.mcr(), 0x03);
	EXPECT_EQ(uart.peek_iir(), 0xC1) << "FIFOs on, no interrupt";

	clear_captures();
	MODULE_FN(pelna_glent_write_1byte)(0x5A);
	EXPECT_EQ(thr_bytes(), Bytes{0x5A});
	EXPECT_TRUE(uart_accesses(0x3F8).empty());
}

INSTANTIATE_TEST_SUITE_P(Ports, UartSetUp,
			 ::testing::Values(SetUpCase{0, 0x3F8, 0x03, sim::line_9600_8n1},
					   SetUpCase{1, com2, 0x1B, sim::line_9600_8e1},
					   SetUpCase{7, com2, 0x1B, sim::line_9600_8e1},
					   SetUpCase{-1, com2, 0x1B, sim::line_9600_8e1}),
			 [](const auto &info) { return "port_" + testing_support::signed_name(info.param.port); });

// --- one byte each way -------------------------------------------------------------

TEST_F(UartLink, SendingTurnsTheLineWaitsHandsTheByteOverAndTurnsBackOnThre)
{
	board_and_module();
	// A reset leaves the line low: no GPIO write to turn it.
	const sim::Nanos t0 = host.clock.now();

	EXPECT_EQ(MODULE_FN(pelna_glent_write_1byte)(0x5A), 1);

	EXPECT_EQ(waits_us(sim::WaitKind::busy), std::vector<std::uint64_t>{500});
	EXPECT_EQ(host.waits().front().time, t0 + sim::us(gpio_same));
	EXPECT_THAT(uart_accesses(), ElementsAre(in(5, lsr_idle), out(0, 0x5A), in(5, lsr_sending)));
	const sim::Nanos handed = t0 + sim::us(gpio_same + 500 + 1);
	EXPECT_EQ(thr_times(), std::vector<sim::Nanos>{handed});
	// High again right after THRE, 1.1 ms before the stop bit ends.
	EXPECT_EQ(direction_changed_at(true, t0), handed + sim::us(2 + gpio_same));
	EXPECT_EQ(host.clock.now(), handed + sim::us(2 + gpio_change));

	host.clock.advance(char_8e1);
	ASSERT_FALSE(controller().received().empty());
	const sim::SerialController::Received &got = controller().received().back();
	EXPECT_EQ(got.value, 0x5A);
	EXPECT_EQ(got.errors, 0u);
	EXPECT_EQ(got.time, handed + char_8e1);
	EXPECT_TRUE(violations_since(t0).empty());
	EXPECT_TRUE(log().empty());
}

TEST_F(UartLink, ASecondByteWaitsForTheShiftRegisterBeforeTheLineTurns)
{
	board_and_module();
	const sim::Nanos t0 = host.clock.now();
	MODULE_FN(pelna_glent_write_1byte)(0x01);
	const sim::Nanos first_end = thr_times()[0] + char_8e1;

	MODULE_FN(pelna_glent_write_1byte)(0x02);

	// The line goes low (a GPIO write) and 500 us on THR takes the byte at
	// once, but it waits in the FIFO until the first character has gone.
	std::vector<sim::PortAccess> lsr;
	for (const sim::PortAccess &a : host.ports.log())
		if (a.port == com2_lsr && a.time > thr_times()[1])
			lsr.push_back(a);
	ASSERT_GE(lsr.size(), 2u);
	EXPECT_EQ(lsr.back().value, lsr_sending);
	EXPECT_GE(lsr.back().time, first_end);
	EXPECT_LT(lsr[lsr.size() - 2].time, first_end);
	EXPECT_EQ(lsr[lsr.size() - 2].value, 0x00);
	EXPECT_EQ(direction_changed_at(true, thr_times()[1]), lsr.back().time + sim::us(1 + gpio_same));

	host.clock.advance(2 * char_8e1);
	ASSERT_GE(controller().received().size(), 2u);
	EXPECT_EQ(controller().received().back().value, 0x02);
	EXPECT_EQ(controller().received().back().time, first_end + char_8e1) << "back to back on the line";
	EXPECT_TRUE(violations_since(t0).empty());
}

struct WaitingByteCase {
	std::uint8_t value;
	sim::LineSettings controller_line;
	std::uint8_t lsr; // as the module reads it
};

class WaitingByte : public UartLink, public ::testing::WithParamInterface<WaitingByteCase> {};

TEST_P(WaitingByte, IsReturnedAtOnceAsItCameWithoutALine)
{
	const WaitingByteCase &c = GetParam();
	board_and_module();
	controller().line = c.controller_line;
	inject_and_wait({c.value});
	const sim::Nanos t0 = host.clock.now();

	EXPECT_EQ(MODULE_FN(pelna_glent_read_1byte)(), c.value);

	// The line turns to receive (a GPIO write), one LSR read, one RBR read.
	EXPECT_THAT(uart_accesses(), ElementsAre(in(5, c.lsr), in(0, c.value)));
	EXPECT_TRUE(host.waits().empty());
	EXPECT_EQ(host.clock.now(), t0 + sim::us(gpio_change + 2));
	EXPECT_TRUE(log().empty());
}

INSTANTIATE_TEST_SUITE_P(Bytes, WaitingByte,
			 ::testing::Values(WaitingByteCase{0xA7, sim::line_9600_8e1, lsr_byte_in},
					   WaitingByteCase{0x00, sim::line_9600_8e1, lsr_byte_in},
					   // A received 0xFF is no timeout.
					   WaitingByteCase{0xFF, sim::line_9600_8e1, lsr_byte_in},
					   // Odd parity against even: the byte as it came, the error unread.
					   WaitingByteCase{0x5A,
							   {sim::BitClock::baud(9600), {8, sim::Parity::odd, 1}},
							   lsr_byte_in | 0x84}),
			 [](const auto &info) {
				 char hex[8];
				 std::snprintf(hex, sizeof hex, "%02X", info.param.value);
				 bool odd = info.param.controller_line.format.parity == sim::Parity::odd;
				 return std::string("byte_") + hex + (odd ? "_odd_parity_against_even" : "");
			 });

// --- receive timeout -----------------------------------------------------------------

TEST_F(UartLink, NoByteMeans99Polls99PausesOneLineAnd0xFF)
{
	board_and_module();
	const std::vector<std::pair<const char *, std::function<unsigned()>>> readers{
		{"pelna_glent_read_1byte", [&] { return MODULE_FN(pelna_glent_read_1byte)(); }},
		{"scc_read_1byte", [&] { return MODULE_FN(scc_read_1byte)(); }},
		{"scc_receive_1byte", [&] {
			 uchar b = 0;
			 EXPECT_EQ(MODULE_FN(scc_receive_1byte)(&b, 0), 1) << "tells the timeout apart";
			 return unsigned(b);
		 }}};
	for (const auto &[name, read] : readers) {
		SCOPED_TRACE(name);
		MODULE_FN(set_glent_read)();
		clear_captures();
		const sim::Nanos t0 = host.clock.now();

		EXPECT_EQ(read(), 0xFFu);

		EXPECT_EQ(uart_accesses(), std::vector<RegAccess>(99, in(5, lsr_idle))) << "RBR is never read";
		EXPECT_EQ(waits_us(sim::WaitKind::busy), std::vector<std::uint64_t>(99, 40));
		const sim::Nanos end = t0 + sim::us(gpio_same + 99 * (1 + 40));
		EXPECT_EQ(host.clock.now(), end);
		ASSERT_EQ(host.log.lines().size(), 1u);
		EXPECT_EQ(host.log.lines()[0].raw, timeout_line);
		EXPECT_EQ(host.log.lines()[0].level, sim::LogLine::default_level);
		EXPECT_EQ(host.log.lines()[0].time, end) << "after the 99th pause";
	}
}

struct ArrivalCase {
	std::uint64_t offset_us; // when the UART has the byte, from the start of the read
	bool in_time;
};

class LateArrival : public UartLink, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(LateArrival, AByteAfterTheLastPollWaitsForTheNextRead)
{
	const ArrivalCase &c = GetParam();
	board_and_module();
	MODULE_FN(set_glent_read)();
	clear_captures();
	const sim::Nanos t0 = host.clock.now();
	// The 99th poll is at gpio_same + 98 * 41 us.
	host.clock.at(t0 + sim::us(c.offset_us) - ready_8e1, [&] { controller().inject({0x42}); });

	std::uint8_t got = MODULE_FN(pelna_glent_read_1byte)();

	EXPECT_EQ(got, c.in_time ? 0x42 : 0xFF);
	EXPECT_EQ(log_count(timeout_line), c.in_time ? 0u : 1u);
	if (!c.in_time) {
		EXPECT_EQ(board->uart().rx_waiting(), 1u);
		host.log.clear();
		EXPECT_EQ(MODULE_FN(pelna_glent_read_1byte)(), 0x42);
		EXPECT_TRUE(log().empty());
	}
}

INSTANTIATE_TEST_SUITE_P(Offsets, LateArrival,
			 ::testing::Values(ArrivalCase{gpio_same + 98 * 41, true},      // at the 99th poll
					   ArrivalCase{gpio_same + 98 * 41 + 1, false}, // in the last pause
					   ArrivalCase{gpio_same + 99 * 41 - 1, false}),
			 [](const auto &info) {
				 return "byte_ready_at_" + std::to_string(info.param.offset_us) + "us_" +
					(info.param.in_time ? "in_time" : "too_late");
			 });

// --- controller reset ----------------------------------------------------------------

class Reset : public UartLink, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(Reset, HoldsTheControllerSleepsDrainsTheReceiverAndTurnsTheLineToSend)
{
	const std::size_t waiting = GetParam();
	board_and_module();
	MODULE_FN(set_glent_read)();
	Bytes before(waiting);
	for (std::size_t i = 0; i < waiting; ++i)
		before[i] = static_cast<std::uint8_t>(0x30 + i);
	inject_and_wait(before);
	clear_captures();
	const std::size_t sent_before = peer().sent().size();
	const sim::Nanos t0 = host.clock.now();

	EXPECT_EQ(MODULE_FN(pelna_glent_ovk_reset)(), 1);

	EXPECT_EQ(waits_us(sim::WaitKind::sleep), (std::vector<std::uint64_t>{100'000, 1'200'000}));
	EXPECT_TRUE(waits_us(sim::WaitKind::busy).empty());

	// Reset low for the 100 ms sleep, from the level write to the next one.
	sim::Trace::SignalId reset = host.trace.find("uart", "reset");
	const sim::Nanos low = t0 + sim::us(gpio_change - 1);
	const sim::Nanos high = low + sim::us(1) + sim::ms(100) + sim::us(gpio_change - 1);
	EXPECT_EQ(host.trace.value_at(reset, low - 1), 1u);
	EXPECT_EQ(host.trace.value_at(reset, low), 0u);
	EXPECT_EQ(host.trace.value_at(reset, high - 1), 0u);
	EXPECT_EQ(host.trace.value_at(reset, high), 1u);

	// The controller's start-up output comes 20 ms after release.
	ASSERT_EQ(peer().sent().size(), sent_before + peer().startup.size());
	EXPECT_EQ(peer().sent()[sent_before].time, high + peer().startup_delay);

	// Everything that was waiting is thrown away, after the 1.2 s sleep: the
	// FIFO's 16 bytes at most, the rest lost to overrun.
	const std::size_t kept = std::min<std::size_t>(waiting + peer().startup.size(), 16);
	const sim::Nanos drain = high + sim::us(1) + sim::ms(1200);
	EXPECT_EQ(rbr_reads(), kept);
	std::vector<RegAccess> expect;
	for (std::size_t i = 0; i < kept; ++i) {
		// The first read also shows the overrun, and clears it.
		const bool overran = i == 0 && waiting + peer().startup.size() > 16;
		expect.push_back(in(5, lsr_byte_in | (overran ? 0x02 : 0)));
		expect.push_back(in(0, i < waiting ? before[i] : peer().startup[i - waiting]));
	}
	expect.push_back(in(5, lsr_idle));
	EXPECT_EQ(uart_accesses(), expect);
	EXPECT_EQ(host.ports.log()[2 * gpio_change].time, drain);
	EXPECT_EQ(board->uart().rx_waiting(), 0u);

	EXPECT_FALSE(board->direction().level()) << "the line is turned to send";
	EXPECT_TRUE(board->reset().level());
	EXPECT_TRUE(log().empty());

	// The controller keeps the pulse, and the module's first character
	// after the release, which the board server's report judges.
	const auto &resets = board->controller().resets();
	ASSERT_FALSE(resets.empty());
	EXPECT_EQ(resets.back().start, low);
	EXPECT_EQ(resets.back().length, high - low);
	EXPECT_FALSE(resets.back().first_from_module);
	const sim::Nanos sent_at = host.clock.now();
	MODULE_FN(pelna_glent_write_1byte)(0x01);
	ASSERT_TRUE(resets.back().first_from_module);
	EXPECT_GE(*resets.back().first_from_module, sent_at);
	EXPECT_LT(*resets.back().first_from_module, host.clock.now());
}

INSTANTIATE_TEST_SUITE_P(Waiting, Reset, ::testing::Values(0, 3, 20),
			 [](const auto &info) { return "bytes_waiting_" + std::to_string(info.param); });

// --- bounds --------------------------------------------------------------------------

TEST_F(UartLink, ADrainOfAReceiverThatShowsDataForEverStopsAt512WithOneLine)
{
	board_and_module({.uart = false});
	UartStandIn endless(host, {lsr_byte_in}); // a byte waiting at every read, and nothing else
	for (bool reset : {true, false}) {
		SCOPED_TRACE(reset ? "reset" : "before an exchange");
		clear_captures();
		if (reset)
			EXPECT_EQ(MODULE_FN(pelna_glent_ovk_reset)(), 1);
		else
			EXPECT_EQ(MODULE_FN(scc_link_ready)(1), -1) << "tells the exchange not to begin";

		EXPECT_EQ(rbr_reads(), 512u);
		EXPECT_EQ(uart_accesses().size(), 512u * 2 + 1);
		EXPECT_THAT(log(), ElementsAre("<4>glent: UART1 receiver not empty after discarding 512 bytes\n"));
	}
	EXPECT_FALSE(board->direction().level()) << "the reset goes on to turn the line";
}

// A port with nothing behind it reads 0xFF, which a 16550 cannot show twice
// running: its first LSR read clears the line errors.  Two reads and one
// line, for the reset's drain and before an exchange with or without a
// command, in calls of their own; nothing is read from RBR.
TEST_F(UartLink, NoUartBehindThePortIsTwoLsrReadsAndOneLine)
{
	board_and_module({.uart = false});
	const std::string line = "<4>glent: no UART1 at 0x2F8: its LSR reads 0xFF\n";
	for (int call = 0; call < 3; ++call) {
		SCOPED_TRACE(call);
		MODULE_FN(scc_link_call_begins)(); // each a call of its own
		clear_captures();
		const sim::Nanos t0 = host.clock.now();
		if (call == 0)
			EXPECT_EQ(MODULE_FN(pelna_glent_ovk_reset)(), 1);
		else
			EXPECT_EQ(MODULE_FN(scc_link_ready)(call == 1), -1);

		EXPECT_EQ(uart_accesses(), (std::vector<RegAccess>{in(5, 0xFF), in(5, 0xFF)}));
		EXPECT_THAT(log(), ElementsAre(line));
		if (call != 0)
			EXPECT_EQ(host.clock.now() - t0, 2 * host.ports.access_cost);
	}
}

// A working UART that shows 0xFF once (a break at the top of the receiver
// with every error and the transmitter idle) reads otherwise at once: the
// first read cleared its errors.  The drain goes on from the second read.
TEST_F(UartLink, AllOnesOnceIsAUartWithABreakWaiting)
{
	board_and_module({.uart = false});
	UartStandIn uart(host, {0xFF, lsr_byte_in, lsr_idle});
	clear_captures();

	EXPECT_EQ(MODULE_FN(scc_link_ready)(1), 1);

	EXPECT_EQ(uart_accesses(),
		  (std::vector<RegAccess>{in(5, 0xFF), in(5, lsr_byte_in), in(0, 0x00), in(5, lsr_idle)}));
	EXPECT_THAT(log(), ElementsAre("<4>glent: discarded 1 stale byte from UART1\n"));
}

TEST_F(UartLink, EachThreWaitGivesUpAfterAFixedNumberOfPollsWithOneLine)
{
	board_and_module({.uart = false});
	UartStandIn stuck(host, {0x00}, 0xFF); // a transmitter that never empties its holding register
	clear_captures();
	const sim::Nanos t0 = host.clock.now();

	EXPECT_EQ(MODULE_FN(pelna_glent_write_1byte)(0x33), 1);

	const std::string line = "<4>glent: UART1 transmitter not ready after 10000 polls\n";
	EXPECT_THAT(log(), ElementsAre(line, line));
	std::vector<RegAccess> expect(10000, in(5, 0x00));
	expect.push_back(out(0, 0x33));
	expect.insert(expect.end(), 10000, in(5, 0x00));
	EXPECT_EQ(uart_accesses(), expect);
	// About 10 ms of polls each, and the line turned back all the same.
	EXPECT_EQ(host.clock.now(), t0 + sim::us(gpio_same + 500 + 20001 + gpio_change));
	EXPECT_TRUE(board->direction().level());
}

// --- no GPIO block -------------------------------------------------------------------

struct NoGpioCase {
	const char *name;
	sim::PelnaBoardOptions options;
	std::vector<std::string> load_log;
};

void PrintTo(const NoGpioCase &c, std::ostream *os) { *os << c.name; }

class NoGpioBase : public UartLink, public ::testing::WithParamInterface<NoGpioCase> {};

TEST_P(NoGpioBase, LeavesTheLinesUndrivenAndStillRunsTheExchange)
{
	const NoGpioCase &c = GetParam();
	make_board(c.options);
	ASSERT_EQ(host.load(), 0);
	EXPECT_EQ(log(), c.load_log);
	int fd = host.open();
	ASSERT_GE(fd, 0);
	const Bytes frame = sim::SccPeer::frame(0x10, 0x20, {1, 2, 3, 4, 5, 6}, 0x30);
	peer().script({0xC0, 0xC1}, frame);
	host.log.clear();

	EXPECT_EQ(host.write(fd, {0xC0, 0xC1}), 0);

	sim::UserBuffer buf = host.user.alloc(16);
	EXPECT_EQ(host.read(fd, buf), 10);
	EXPECT_EQ(buf.bytes(10), frame);
	EXPECT_TRUE(log().empty());
	EXPECT_EQ(other_accesses(), 0u) << "no GPIO register touched since load";
	// The two resets still sleep their 1.3 s each.
	EXPECT_EQ(waits_us(sim::WaitKind::sleep), (std::vector<std::uint64_t>{100'000, 1'200'000, 100'000, 1'200'000}));
	if (board->has_bridge()) {
		EXPECT_FALSE(board->direction().is_output());
		EXPECT_FALSE(board->reset().is_output());
		// The pulled-up direction line says "receive" throughout: both
		// command bytes and the flow-control byte go against it.
		std::vector<std::uint8_t> by_module;
		for (const auto &v : controller().violations())
			if (v.by_module)
				by_module.push_back(v.byte);
		EXPECT_EQ(by_module, (Bytes{0xC0, 0xC1, 0x64}));
	}
	host.close(fd);
}

INSTANTIATE_TEST_SUITE_P(Boards, NoGpioBase,
			 ::testing::Values(NoGpioCase{"no_bridge", {.bridge = false}, {"<2>No Pelna GPIO found\n"}},
					   NoGpioCase{"gpiobase_unset", {.gpiobase = 0}, {}}),
			 testing_support::ByName());

// --- the open's bring-up ---------------------------------------------------------------

// What one bring-up puts on the ports and waits, each relative to its start.
struct Step {
	sim::Nanos at;
	std::uint16_t port;
	Dir dir;
	std::uint32_t value;
	bool operator==(const Step &) const = default;
};

struct Pause {
	sim::Nanos at;
	sim::WaitKind kind;
	sim::Nanos length;
	bool operator==(const Pause &) const = default;
};

void PrintTo(const Step &a, std::ostream *os)
{
	*os << a.at << " ns " << (a.dir == Dir::in ? "in " : "out ") << std::hex << a.port << " = 0x" << a.value
	    << std::dec;
}

void PrintTo(const Pause &w, std::ostream *os)
{
	*os << w.at << " ns " << (w.kind == sim::WaitKind::sleep ? "sleep " : "busy ") << w.length;
}

// A call that waits behind the open's reset, which the work item does with
// the module's lock held, can be called off: a signal 50 ms into the reset
// ends its wait with the kernel's restart code, and touches nothing.  The
// reset goes on to its end, and the next call waits for what is left of it.
TEST_F(UartLink, ACallWaitingForTheOpensResetCanBeCalledOff)
{
	board_and_module();
	const sim::Nanos t0 = host.clock.now();
	int fd = host.open();
	ASSERT_GE(fd, 0);
	const std::thread::id self = std::this_thread::get_id();
	host.clock.at(t0 + sim::ms(50), [&] { host.signal(self); });
	sim::UserBuffer buf = host.user.alloc(16, 0x5A);

	EXPECT_EQ(host.read(fd, buf), -GLENT_ERESTARTSYS);
	EXPECT_EQ(host.clock.now(), t0 + sim::ms(50));
	EXPECT_EQ(buf.bytes(), Bytes(16, 0x5A));
	host.clear_signal(self);
	ASSERT_EQ(host.work.runs().size(), 1u);

	EXPECT_EQ(host.read(fd, buf), 0);
	EXPECT_EQ(host.clock.now(), host.work.runs()[0].end) << "the read went on when the reset ended";
	EXPECT_EQ(host.work.runs().size(), 1u) << "one reset for the open";
	host.close(fd);
}

// What user space does, one step after another from the first open on.
enum class Act { open, close, write, read, wait_50_ms, unload };

struct ReopenCase {
	const char *name;
	std::vector<Act> acts;
	int resets;    // whole bring-ups, back to back from the first open
	bool exchange; // the write's exchange follows them
};

void PrintTo(const ReopenCase &c, std::ostream *os) { *os << c.name; }

class OpenBringUp : public UartLink, public ::testing::WithParamInterface<ReopenCase> {
protected:
	std::vector<Step> steps(sim::Nanos t0) const
	{
		std::vector<Step> out;
		for (const sim::PortAccess &a : host.ports.log())
			out.push_back({a.time - t0, a.port, a.dir, a.value});
		return out;
	}
	std::vector<Pause> pauses(sim::Nanos t0) const
	{
		std::vector<Pause> out;
		for (const sim::Wait &w : host.waits())
			out.push_back({w.time - t0, w.kind, w.length});
		return out;
	}
	// The reset line's low phases, as the controller saw them.
	std::vector<sim::Nanos> reset_pulses() const
	{
		std::vector<sim::Nanos> out;
		for (const sim::SerialController::ResetPulse &p : board->controller().resets())
			out.push_back(p.length);
		return out;
	}
};

// Every open on the UART board sets the UART up and resets the controller
// at once, in the work item, exactly as the bring-up always ran: the same
// accesses, values, waits and times, from the open on.  The open and the
// close themselves do nothing on the wire and take no time; a close before
// any call, or in the middle of the reset, lets it run to its end; an open
// while one runs gets a whole one of its own after it; an unload waits for
// the one under way and takes back one that has not begun.
TEST_P(OpenBringUp, ResetsTheControllerOnceForEveryOpenExactlyAsTheBringUpRunsIt)
{
	const ReopenCase &c = GetParam();
	board_and_module();
	peer().script({0xC0, 0xC1}, sim::SccPeer::frame(0x10, 0x20, {1, 2}, 0x30));
	clear_captures();
	sim::Nanos t0 = host.clock.now();
	MODULE_FN(x86_uart_init)(1);
	MODULE_FN(pelna_glent_ovk_reset)();
	const sim::Nanos length = host.clock.now() - t0;
	const std::vector<Step> one = steps(t0);
	const std::vector<Pause> one_waits = pauses(t0);
	ASSERT_EQ(one_waits, (std::vector<Pause>{{one_waits[0].at, sim::WaitKind::sleep, sim::ms(100)},
						 {one_waits[1].at, sim::WaitKind::sleep, sim::ms(1200)}}));
	clear_captures();
	board->controller().clear_records();

	t0 = host.clock.now();
	int fd = -1;
	sim::Nanos unloaded_at = 0;
	for (Act act : c.acts) {
		const sim::Nanos before = host.clock.now();
		const std::size_t accesses = host.ports.log().size();
		sim::UserBuffer buf = host.user.alloc(16);
		switch (act) {
		case Act::open:
			fd = host.open();
			ASSERT_GE(fd, 0);
			break;
		case Act::close:
			EXPECT_EQ(host.close(fd), 0);
			EXPECT_EQ(host.clock.now(), before) << "the close took time";
			EXPECT_EQ(host.ports.log().size(), accesses) << "the close touched a port";
			break;
		case Act::write: EXPECT_EQ(host.write(fd, {0xC0, 0xC1}), 0); break;
		case Act::read: EXPECT_EQ(host.read(fd, buf), 0); break;
		case Act::wait_50_ms: host.clock.advance(sim::ms(50)); break;
		case Act::unload:
			ASSERT_EQ(host.unload(), 0);
			unloaded_at = host.clock.now();
			break;
		}
	}
	host.finish_work();

	std::vector<Step> want;
	std::vector<Pause> want_waits;
	for (int k = 0; k < c.resets; ++k) {
		for (Step st : one)
			want.push_back({st.at + k * length, st.port, st.dir, st.value});
		for (Pause w : one_waits)
			want_waits.push_back({w.at + k * length, w.kind, w.length});
	}
	const std::vector<Step> got = steps(t0);
	const std::vector<Pause> got_waits = pauses(t0);
	ASSERT_GE(got.size(), want.size());
	EXPECT_EQ(std::vector<Step>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
	ASSERT_GE(got_waits.size(), want_waits.size());
	EXPECT_EQ(std::vector<Pause>(got_waits.begin(), got_waits.begin() + static_cast<long>(want_waits.size())),
		  want_waits);
	// Held low 100 ms and seven accesses: the GP_LVL2 write that the sleep
	// follows, and the six reads of the next gpio_control before its write.
	EXPECT_EQ(reset_pulses(), std::vector<sim::Nanos>(static_cast<std::size_t>(c.resets),
							  sim::ms(100) + 7 * host.ports.access_cost));

	const std::vector<sim::Workqueue::Run> runs = host.work.runs();
	ASSERT_EQ(runs.size(), static_cast<std::size_t>(c.resets)) << "one run of the work item for each reset";
	EXPECT_EQ(runs[0].start, t0) << "the first reset began with the open";
	for (std::size_t k = 1; k < runs.size(); ++k)
		EXPECT_EQ(runs[k].start, runs[k - 1].end) << "the next reset right behind the one before";
	if (unloaded_at)
		EXPECT_EQ(unloaded_at, runs.back().end) << "the unload waited for the reset, and for nothing more";
	if (c.exchange) {
		// The command starts after the drain: the direction line, then 500 us.
		EXPECT_GT(got.size(), want.size());
		EXPECT_EQ(got_waits[want_waits.size()].length, sim::us(500));
		ASSERT_EQ(peer().commands().size(), 1u);
		EXPECT_EQ(peer().commands()[0].bytes, (Bytes{0xC0, 0xC1}));
	} else {
		EXPECT_EQ(got, want) << "nothing but the resets";
		EXPECT_EQ(got_waits, want_waits);
	}
	if (!unloaded_at && c.acts.back() != Act::close)
		host.close(fd);
}

using A = Act;
INSTANTIATE_TEST_SUITE_P(
	Calls, OpenBringUp,
	::testing::Values(
		ReopenCase{"open_then_write", {A::open, A::write}, 1, true},
		ReopenCase{"open_then_read", {A::open, A::read}, 1, false},
		ReopenCase{"open_close", {A::open, A::close}, 1, false},
		ReopenCase{"open_close_open", {A::open, A::close, A::open, A::read}, 2, false},
		ReopenCase{"close_during_the_reset", {A::open, A::wait_50_ms, A::close}, 1, false},
		ReopenCase{
			"open_again_during_the_reset", {A::open, A::wait_50_ms, A::close, A::open, A::write}, 2, true},
		ReopenCase{"unload_during_the_reset", {A::open, A::close, A::wait_50_ms, A::unload}, 1, false},
		ReopenCase{
			"unload_before_a_second_reset", {A::open, A::close, A::open, A::close, A::unload}, 1, false}),
	testing_support::ByName());

} // namespace
