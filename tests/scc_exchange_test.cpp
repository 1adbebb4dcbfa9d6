// SPDX-License-Identifier: MIT OR GPL-2.0
// Whole exchanges on the UART board: a write on the device against the
// controller model behind the simulated 16550, timed on the virtual clock.
#include "support/case_names.h"
#include "support/pelna_board_fixture.h"

#include "glent/x86_duart.h"

#include <gmock/gmock.h>

using namespace testing_support;
using ::testing::ElementsAreArray;
using Fault = sim::SccPeer::Fault;
using glent::scc_link_ready;

namespace {

// Costs of the exchange in microseconds: pauses plus one per port access.
namespace cost {
// One LSR read: a UART answers, and before a command the drain finds nothing waiting.
constexpr std::uint64_t link_ready = 1;
// A byte sent: direction low, 500 us, LSR, THR, LSR, direction high.
constexpr std::uint64_t send_from_low = gpio_same + 500 + 3 + gpio_change;
constexpr std::uint64_t send_from_high = gpio_change + 500 + 3 + gpio_change;
constexpr std::uint64_t read_waiting = gpio_same + 2; // direction high already, LSR, RBR
constexpr std::uint64_t timeout = gpio_same + 99 * (1 + 40);
constexpr std::uint64_t flow_control = send_from_high + 12000;

// A whole exchange whose every byte is waiting when it is read; the first
// command byte finds the direction line low, as a reset leaves it.
constexpr std::uint64_t exchange(std::uint64_t cmd, std::uint64_t frame)
{
	std::uint64_t command = cmd ? send_from_low + 1000 + (cmd - 1) * (send_from_high + 1000) : 0;
	return link_ready + command + 10000 + 3 * read_waiting + 10000 + (frame - 3) * read_waiting +
	       (frame - 1) / 8 * flow_control;
}
} // namespace cost

// What the writer spends between two writes.  Bytes that come after an
// exchange has ended are in the UART by the next one only if some time
// passes; one that arrives during the next command stage is taken as part of
// its frame.
constexpr sim::Nanos between_writes = sim::ms(10);

// A frame of len bytes: distinct header, data that runs through 0xFF for the
// longest frames, a trailing byte.
Bytes test_frame(std::size_t len, std::uint8_t h1 = 0x01)
{
	Bytes data(len - 4);
	for (std::size_t i = 0; i < data.size(); ++i)
		data[i] = static_cast<std::uint8_t>(i * 37 + 11);
	return sim::SccPeer::frame(0xA5, h1, data, 0x5A);
}

class SccExchange : public PelnaBoardTest {
protected:
	void SetUp() override
	{
		host.trace.enabled = true;
		make_board();
		load();
		fd = open();
	}
	void TearDown() override
	{
		host.close(fd);
		PelnaBoardTest::TearDown();
	}

	Bytes stored()
	{
		sim::UserBuffer buf = host.user.alloc(260);
		glent_ssize_t n = host.read(fd, buf);
		return n > 0 ? buf.bytes(static_cast<std::size_t>(n)) : Bytes{};
	}

	// After how many frame bytes read each 0x64 went out, from the port log.
	std::vector<std::size_t> flow_control_points() const
	{
		std::vector<std::size_t> points;
		std::size_t reads = 0;
		for (const sim::PortAccess &a : host.ports.log()) {
			if (a.port != com2)
				continue;
			if (a.dir == sim::Dir::in)
				++reads;
			else if (a.value == 0x64 && reads > 0)
				points.push_back(reads);
		}
		return points;
	}

	std::size_t timeouts() const { return log_count(timeout_line); }

	int fd = -1;
};

// --- prompt controller ---------------------------------------------------------

class FrameLength : public SccExchange, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FrameLength, StoresTheFrameWithAFlowControlByteAfterEachFullWindowButTheLast)
{
	const std::size_t len = GetParam();
	const Bytes command{0xC0, static_cast<std::uint8_t>(len)};
	const Bytes frame = test_frame(len);
	peer().script(command, frame);
	std::size_t sent_before = peer().sent().size();

	sim::Nanos t0 = host.clock.now();
	ASSERT_EQ(host.write(fd, command), 0);

	EXPECT_EQ(host.clock.now() - t0, sim::us(cost::exchange(2, len)));
	EXPECT_TRUE(log().empty());
	EXPECT_EQ(stored(), frame);

	std::vector<std::size_t> points;
	for (std::size_t n = 8; n < len; n += 8)
		points.push_back(n);
	EXPECT_EQ(flow_control_points(), points);
	Bytes wire = command;
	wire.insert(wire.end(), points.size(), 0x64);
	EXPECT_EQ(thr_bytes(), wire);

	EXPECT_EQ(bytes_of(peer().sent(), sent_before), frame);
	EXPECT_EQ(peer().flow_controls(), points.size());
	EXPECT_EQ(peer().stray_flow_controls(), 0u);
	EXPECT_TRUE(violations_since(t0).empty());
	EXPECT_EQ(board->uart().overruns(), 0u);
	EXPECT_EQ(board->uart().rx_errors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FrameLength, ::testing::Values(4, 8, 9, 16, 132, 259),
			 [](const auto &info) { return "frame_of_" + std::to_string(info.param) + "_bytes"; });

TEST_F(SccExchange, WorkedTimelineOfATwoByteCommandAndASixteenByteFrame)
{
	host.trace.enabled = true;
	const Bytes frame = test_frame(16);
	peer().script({0xC0, 0xC1}, frame);
	std::size_t sent_before = peer().sent().size();
	const sim::Nanos t0 = host.clock.now();
	auto at = [t0](std::uint64_t us) { return t0 + sim::us(us); };

	ASSERT_EQ(host.write(fd, {0xC0, 0xC1}), 0);

	// 35.5 ms of pauses and 179 port accesses of 1 us.
	EXPECT_EQ(host.clock.now(), at(35679));
	EXPECT_EQ(cost::exchange(2, 16), 35500u + 179u);

	// The module hands C0 over after the drain's LSR read, six GPIO reads
	// (the line is low already), 500 us and one LSR read; C1 and 0x64 after
	// the same steps with a GPIO write, 1.5 ms and 23.1 ms on.
	EXPECT_EQ(thr_times(), (std::vector<sim::Nanos>{at(508), at(2025), at(23606)}));
	EXPECT_EQ(thr_bytes(), (Bytes{0xC0, 0xC1, 0x64}));

	// Every pause: 500 us and 1 ms per command byte, 10 ms, 10 ms, the flow
	// control's 500 us and 12 ms, all as busy-waits of at most 1 ms.
	std::vector<std::uint64_t> pauses{500, 1000, 500, 1000};
	pauses.insert(pauses.end(), 20, 1000);
	pauses.push_back(500);
	pauses.insert(pauses.end(), 12, 1000);
	EXPECT_EQ(waits_us(sim::WaitKind::busy), pauses);
	EXPECT_TRUE(waits_us(sim::WaitKind::sleep).empty());

	// The controller takes the command 1 ms after C1's stop bit, sends the
	// first window back to back, and the second as soon as 0x64 is in.
	const std::vector<sim::SccPeer::Sent> &sent = peer().sent();
	ASSERT_EQ(sent.size(), sent_before + 16);
	const sim::Nanos first_window = at(2025) + char_8e1 + sim::us(1000);
	const sim::Nanos second_window = at(23606) + char_8e1;
	for (std::size_t i = 0; i < 16; ++i) {
		sim::Nanos start = i < 8 ? first_window + i * char_8e1 : second_window + (i - 8) * char_8e1;
		EXPECT_EQ(sent[sent_before + i].time, start) << "frame byte " << i;
	}
	// Both windows are in the FIFO before the module reads them.
	EXPECT_LT(first_window + 8 * char_8e1, at(1 + 1516 + 1517 + 10000 + 24 + 10000));
	EXPECT_LT(second_window + 8 * char_8e1, at(35679 - 64));

	// Each byte that crossed the wire, when its stop bit ended.
	std::vector<std::pair<sim::Nanos, std::string>> notes;
	for (const sim::Trace::Note &n : host.trace.notes())
		if (n.time >= t0)
			notes.emplace_back(n.time - t0, n.text);
	std::vector<std::pair<sim::Nanos, std::string>> expect{
		{sim::us(508) + char_8e1, "tx 0xC0"},
		{sim::us(2025) + char_8e1, "tx 0xC1"},
	};
	char text[16];
	for (std::size_t i = 0; i < 8; ++i) {
		std::snprintf(text, sizeof text, "rx 0x%02X", frame[i]);
		expect.emplace_back(first_window - t0 + (i + 1) * char_8e1, text);
	}
	expect.emplace_back(sim::us(23606) + char_8e1, "tx 0x64");
	for (std::size_t i = 8; i < 16; ++i) {
		std::snprintf(text, sizeof text, "rx 0x%02X", frame[i]);
		expect.emplace_back(second_window - t0 + (i - 7) * char_8e1, text);
	}
	EXPECT_EQ(notes, expect);

	// The direction line: low for each byte sent, high from the moment THR
	// empties (while the character is still on the line) and while receiving.
	sim::Trace::SignalId dir = host.trace.find("uart", "direction");
	EXPECT_EQ(host.trace.value_at(dir, at(507)), 0u);
	EXPECT_EQ(host.trace.value_at(dir, at(517)), 1u);
	EXPECT_EQ(host.trace.value_at(dir, at(1600)), 0u);
	EXPECT_EQ(host.trace.value_at(dir, at(2034)), 1u);
	EXPECT_EQ(host.trace.value_at(dir, at(23200)), 0u);
	EXPECT_EQ(host.trace.value_at(dir, at(23615)), 1u);
	EXPECT_EQ(board->direction().level(), true);
	EXPECT_TRUE(violations_since(t0).empty());
	EXPECT_EQ(stored(), frame);
}

TEST_F(SccExchange, EmptyCommandSendsNothingAndStillCollectsAFrame)
{
	// The controller speaks of its own accord, as it does after an event.
	const Bytes frame = test_frame(9);
	controller().inject(frame);
	const sim::Nanos t0 = host.clock.now();

	ASSERT_EQ(host.write(fd, Bytes{}), 0);

	EXPECT_EQ(thr_bytes(), Bytes{0x64});
	EXPECT_EQ(stored(), frame);
	EXPECT_TRUE(log().empty());
	// One LSR read that sees a UART there, and no drain: the response
	// stage's first pause follows at once.  No 1 ms pause; the line stays
	// low until the first header read turns it.
	ASSERT_FALSE(uart_accesses().empty());
	EXPECT_EQ(uart_accesses()[0], (RegAccess{sim::Dir::in, 5, 0x60}));
	EXPECT_EQ(waits_us(sim::WaitKind::busy).front(), 1000u);
	EXPECT_EQ(host.waits().front().time, t0 + host.ports.access_cost);
	EXPECT_EQ(host.clock.now() - t0, sim::us(cost::exchange(0, 9) + 1));
	// Unasked, it sends the frame whole, and takes the 0x64 for a stray one.
	EXPECT_EQ(peer().stray_flow_controls(), 1u);
}

// The frame the controller sent of its own accord is already in the UART
// when the caller collects it: an empty command throws nothing away, where a
// command of one byte or more drains the same bytes first.
TEST_F(SccExchange, AnEmptyCommandCollectsAFrameThatIsAlreadyWaiting)
{
	const Bytes frame = test_frame(9);
	for (bool empty : {true, false}) {
		SCOPED_TRACE(empty ? "empty command" : "one-byte command");
		controller().inject(frame);
		host.clock.advance(sim::ms(15)); // 9 characters of 1.15 ms
		ASSERT_EQ(board->uart().rx_waiting(), 9u);
		host.log.clear();
		peer().script({0xC0}, test_frame(6, 0x02));

		if (empty) {
			EXPECT_EQ(host.write(fd, Bytes{}), 0);
			EXPECT_EQ(stored(), frame);
			EXPECT_TRUE(log().empty());
			// One LSR read sees a UART there, with the frame waiting; the
			// next is the first header byte's poll, 10 ms on.
			const std::vector<sim::PortAccess> &io = host.ports.log();
			std::vector<sim::PortAccess> uart;
			std::copy_if(io.begin(), io.end(), std::back_inserter(uart),
				     [](const sim::PortAccess &a) { return a.port >= com2 && a.port < com2 + 8; });
			ASSERT_GE(uart.size(), 3u);
			EXPECT_EQ(uart[0].port, com2_lsr);
			EXPECT_EQ(uart[0].value, 0x61u);
			EXPECT_EQ(uart[1].port, com2_lsr);
			EXPECT_GE(uart[1].time - uart[0].time, sim::ms(10));
			EXPECT_EQ(uart[2].port, com2) << "the first header byte";
		} else {
			EXPECT_EQ(host.write(fd, {0xC0}), 0);
			EXPECT_EQ(stored(), test_frame(6, 0x02));
			EXPECT_THAT(log(), ElementsAreArray({discarded_line(9)}));
		}
		host.clock.advance(between_writes);
	}
}

TEST_F(SccExchange, AReceived0xFFIsNotATimeout)
{
	const Bytes frame{0xFF, 0xFF, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
	peer().script({0x01}, frame);
	EXPECT_EQ(host.write(fd, {0x01}), 0);
	EXPECT_TRUE(log().empty());
	EXPECT_EQ(stored(), frame);
}

// --- stale input -----------------------------------------------------------------

TEST_F(SccExchange, StaleBytesAreDiscardedBeforeTheCommandWithOneLine)
{
	controller().inject({0x11, 0x22, 0x33});
	host.clock.advance(4 * char_8e1);
	ASSERT_EQ(board->uart().rx_waiting(), 3u);
	const Bytes frame = test_frame(12);
	peer().script({0xC0}, frame);

	ASSERT_EQ(host.write(fd, {0xC0}), 0);

	EXPECT_EQ(stored(), frame) << "the frame is in step";
	EXPECT_THAT(log(), ElementsAreArray({discarded_line(3)}));
	std::vector<RegAccess> head = uart_accesses();
	head.resize(8);
	const RegAccess lsr_dr{sim::Dir::in, 5, 0x61}, lsr_empty{sim::Dir::in, 5, 0x60};
	EXPECT_EQ(head, (std::vector<RegAccess>{lsr_dr,
						{sim::Dir::in, 0, 0x11},
						lsr_dr,
						{sim::Dir::in, 0, 0x22},
						lsr_dr,
						{sim::Dir::in, 0, 0x33},
						lsr_empty,
						lsr_empty}))
		<< "the drain runs before the command stage's THRE wait";
}

// --- faults ----------------------------------------------------------------------

struct FaultCase {
	const char *name;
	sim::SccPeer::FaultMode fault;
	std::size_t frame_len;
	glent_ssize_t result;
	std::size_t timeouts;
	// Bytes left in the UART, which the next exchange discards with its line.
	int left_over;
	// The stored frame, from the one the controller meant to send.
	std::function<Bytes(const Bytes &)> stored;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

Bytes as_sent(const Bytes &f) { return f; }

class FaultMode : public SccExchange, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultMode, GivesTheWriteResultAndLinesOfWhatHappened)
{
	const FaultCase &c = GetParam();
	const Bytes frame = test_frame(c.frame_len);
	peer().script({0xC0, 0xC1}, frame);
	peer().fault = c.fault;

	EXPECT_EQ(host.write(fd, {0xC0, 0xC1}), c.result);

	EXPECT_EQ(timeouts(), c.timeouts);
	EXPECT_EQ(log_count(write_failed), c.result == 0 ? 0u : 1u);
	if (c.result != 0)
		EXPECT_EQ(log().back(), write_failed);
	EXPECT_EQ(log().size(), c.timeouts + (c.result != 0));
	EXPECT_EQ(stored(), c.stored(frame)) << "the frame as received stays for diagnosis";

	// The next exchange, with a controller that behaves, is in step.
	peer().fault = {};
	host.clock.advance(between_writes);
	host.log.clear();
	const Bytes next = test_frame(6, 0x02);
	peer().script({0xD0}, next);
	EXPECT_EQ(host.write(fd, {0xD0}), 0);
	EXPECT_EQ(stored(), next);
	if (c.left_over)
		EXPECT_THAT(log(), ElementsAreArray({discarded_line(c.left_over)}));
	else
		EXPECT_TRUE(log().empty());
}

// A frame byte that arrives with a line error is stored as it came, but it
// fails the write with one line naming the error and the position; the
// exchange keeps its healthy timing.  The LSR value that showed the byte
// waiting carried the error, or, from a controller that does not wait for
// flow control, an LSR read of the flow-control byte's transmitter waits
// did, with the byte already at the top of the receiver: that read clears
// the error, and the poll that finds the byte no longer shows it.  A
// break, the line low for the whole character, comes as 0x00, which a 16550
// shows with BI and FE, and qemu's with BI alone.
struct LineErrorCase {
	const char *name;
	Fault kind;
	std::size_t position;
	const char *line;
	std::uint8_t lsr_errors;                  // the error bits of the LSR reads, together
	bool zero = false;                        // a break: the byte comes as 0x00
	bool break_without_framing_error = false; // the UART shows a break as BI alone
};

void PrintTo(const LineErrorCase &c, std::ostream *os) { *os << c.name; }

class LineError : public SccExchange, public ::testing::WithParamInterface<LineErrorCase> {};

TEST_P(LineError, StoresTheByteAsItCameAndFailsTheWriteInTheHealthyTime)
{
	const LineErrorCase &c = GetParam();
	const Bytes frame = test_frame(16);
	board->uart().break_without_framing_error = c.break_without_framing_error;
	peer().script({0xC0, 0xC1}, frame);
	peer().fault = {c.kind, c.position};
	const sim::Nanos t0 = host.clock.now();

	EXPECT_EQ(host.write(fd, {0xC0, 0xC1}), -1);

	EXPECT_EQ(host.clock.now() - t0, sim::us(cost::exchange(2, 16)));
	EXPECT_THAT(log(), ElementsAreArray({std::string(c.line), write_failed}));
	Bytes came = frame;
	if (c.zero)
		came[c.position] = 0x00;
	EXPECT_EQ(stored(), came);
	EXPECT_EQ(board->uart().rx_errors(), 1u);
	std::uint8_t shown = 0;
	for (const RegAccess &a : uart_accesses())
		if (a.dir == sim::Dir::in && a.offset == sim::uart::LSR)
			shown |= static_cast<std::uint8_t>(a.value & sim::uart::LSR_ERRORS);
	EXPECT_EQ(static_cast<int>(shown), c.lsr_errors);

	peer().fault = {};
	host.log.clear();
	peer().script({0xD0}, test_frame(6, 0x02));
	EXPECT_EQ(host.write(fd, {0xD0}), 0);
	EXPECT_EQ(stored(), test_frame(6, 0x02));
	EXPECT_TRUE(log().empty());
}

INSTANTIATE_TEST_SUITE_P(
	Controller, LineError,
	::testing::Values(LineErrorCase{"parity_first_header_byte", Fault::parity_error, 0,
					"<4>glent: UART1 parity error at frame byte 0\n", sim::uart::LSR_PE},
			  LineErrorCase{"framing_length_byte", Fault::framing_error, 2,
					"<4>glent: UART1 framing error at frame byte 2\n", sim::uart::LSR_FE},
			  LineErrorCase{"parity_before_flow_control", Fault::parity_error, 7,
					"<4>glent: UART1 parity error at frame byte 7\n", sim::uart::LSR_PE},
			  LineErrorCase{"framing_after_flow_control", Fault::framing_error, 8,
					"<4>glent: UART1 framing error at frame byte 8\n", sim::uart::LSR_FE},
			  LineErrorCase{"parity_trailing_byte", Fault::parity_error, 15,
					"<4>glent: UART1 parity error at frame byte 15\n", sim::uart::LSR_PE},
			  LineErrorCase{"parity_waiting_while_flow_control_goes_out", Fault::unpaced_parity_error, 8,
					"<4>glent: UART1 parity error at frame byte 8\n", sim::uart::LSR_PE},
			  LineErrorCase{"break_in_the_data", Fault::line_break, 5,
					"<4>glent: UART1 break at frame byte 5\n",
					sim::uart::LSR_BI | sim::uart::LSR_FE, true},
			  LineErrorCase{"break_after_flow_control", Fault::line_break, 8,
					"<4>glent: UART1 break at frame byte 8\n",
					sim::uart::LSR_BI | sim::uart::LSR_FE, true},
			  LineErrorCase{"break_alone", Fault::line_break, 9, "<4>glent: UART1 break at frame byte 9\n",
					sim::uart::LSR_BI, true, true}),
	testing_support::ByName());

// How the error of the flow-control case above hides: the LSR read of the
// THRE wait before 0x64 goes to THR shows frame byte 8 waiting with its
// parity error, which that read clears, and the poll that then takes the
// byte shows it clean.
TEST_F(SccExchange, AnErrorThatTheFlowControlBytesThreWaitClearedStillFailsTheWrite)
{
	peer().script({0xC0, 0xC1}, test_frame(16));
	peer().fault = {Fault::unpaced_parity_error, 8};

	EXPECT_EQ(host.write(fd, {0xC0, 0xC1}), -1);

	const std::vector<RegAccess> a = uart_accesses();
	const auto flow_control = std::find(a.begin(), a.end(), RegAccess{sim::Dir::out, 0, 0x64});
	ASSERT_NE(flow_control, a.end());
	const RegAccess before = *(flow_control - 1);
	EXPECT_EQ(before, (RegAccess{sim::Dir::in, 5, 0x20 | 0x40 | 0x80 | 0x04 | 0x01}))
		<< "THRE, TEMT, FIFO error, parity error, a byte waiting";
	const auto taken = std::find_if(flow_control, a.end(),
					[](const RegAccess &r) { return r.dir == sim::Dir::in && r.offset == 0; });
	ASSERT_NE(taken, a.end());
	EXPECT_EQ(*(taken - 1), (RegAccess{sim::Dir::in, 5, 0x01 | 0x20 | 0x40 | 0x80}))
		<< "the poll that takes byte 8: no parity error";
	EXPECT_THAT(log(),
		    ElementsAreArray({std::string("<4>glent: UART1 parity error at frame byte 8\n"), write_failed}));
}

Bytes all_ff(const Bytes &) { return Bytes(259, 0xFF); }

INSTANTIATE_TEST_SUITE_P(Controller, FaultMode,
			 ::testing::Values(
				 // Every byte times out, the length byte too: 259 bytes are awaited.
				 FaultCase{"silent", {Fault::silent}, 16, -1, 259, 0, all_ff},
				 // The header times out before the frame starts 20 ms late; the frame is
				 // then read from position 3 on, with 0x64s where the module counts them,
				 // and the 243 positions beyond its 16 bytes time out.
				 FaultCase{"first_byte_late",
					   {Fault::first_byte_late, 0, sim::ms(20)},
					   16,
					   -1,
					   243,
					   0,
					   [](const Bytes &f) {
						   Bytes s(259, 0xFF);
						   std::copy(f.begin(), f.end(), s.begin() + 3);
						   return s;
					   }},
				 // Byte 10 comes 20 ms late: three positions time out before it, and the
				 // frame's last three bytes are left in the UART.
				 FaultCase{"byte_late",
					   {Fault::byte_late, 10, sim::ms(20)},
					   16,
					   -1,
					   3,
					   3,
					   [](const Bytes &f) {
						   Bytes s(f.begin(), f.begin() + 10);
						   s.insert(s.end(), 3, 0xFF);
						   s.insert(s.end(), f.begin() + 10, f.begin() + 13);
						   return s;
					   }},
				 // Late by nothing: the exchange is a healthy one.
				 FaultCase{"byte_late_by_nothing", {Fault::byte_late, 10, 0}, 16, 0, 0, 0, as_sent},
				 // Byte 5 never comes: the window's last position times out.
				 FaultCase{"byte_missing",
					   {Fault::byte_missing, 5},
					   16,
					   -1,
					   1,
					   0,
					   [](const Bytes &f) {
						   Bytes s = f;
						   s.erase(s.begin() + 5);
						   s.insert(s.begin() + 7, 0xFF);
						   return s;
					   }},
				 FaultCase{"extra_byte", {Fault::extra_byte, 0, 0, 0x3C}, 16, 0, 0, 1, as_sent},
				 // A 16-byte frame fits the FIFO whole: no harm done.
				 FaultCase{
					 "ignore_flow_control_16", {Fault::ignore_flow_control}, 16, 0, 0, 0, as_sent}),
			 testing_support::ByName());

TEST_F(SccExchange, IgnoringFlowControlOverrunsTheFifoOnALongFrame)
{
	const Bytes frame = test_frame(132);
	peer().script({0xC0}, frame);
	peer().fault = {Fault::ignore_flow_control};

	EXPECT_EQ(host.write(fd, {0xC0}), -1);

	// Each 12.5 ms between windows brings 11 characters for 8 read: from
	// the third window on the FIFO overflows, 30 characters in all.
	std::uint64_t lost = board->uart().overruns();
	EXPECT_EQ(lost, 30u);
	EXPECT_EQ(timeouts(), lost);
	EXPECT_EQ(log().back(), write_failed);
	Bytes s = stored();
	ASSERT_EQ(s.size(), 132u);
	EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 16, s.begin())) << "the first two windows are whole";
	EXPECT_EQ(std::count(s.end() - static_cast<std::ptrdiff_t>(lost), s.end(), 0xFF), static_cast<long>(lost));
}

TEST_F(SccExchange, ABabblingControllerFillsTheReceiverUntilReset)
{
	const Bytes frame = test_frame(16);
	peer().script({0xC0}, frame);
	peer().fault = {Fault::babble};

	// The frame comes first, with no pause for flow control, and what
	// follows has no end: behind the frame's second window it overruns the
	// FIFO.  The frame is whole, but an overrun shows in LSR when frame byte
	// 8 is read and the module cannot know which byte was lost.
	EXPECT_EQ(host.write(fd, {0xC0}), -1);
	EXPECT_EQ(stored(), frame);
	EXPECT_THAT(log(), ElementsAreArray({std::string("<4>glent: UART1 overrun at frame byte 8\n"), write_failed}));
	host.clock.advance(between_writes);
	EXPECT_GT(board->uart().overruns(), 0u);
	EXPECT_EQ(board->uart().rx_waiting(), 16u);

	// The next exchange throws a full FIFO away, and more comes on, never
	// short of a byte, so never a timeout, but overrunning the FIFO in each
	// pause that follows a window.
	host.log.clear();
	peer().fault = {};
	EXPECT_EQ(host.write(fd, {0xD0}), -1);
	EXPECT_THAT(log(),
		    ElementsAreArray({discarded_line(16), std::string("<4>glent: UART1 overrun at frame byte 8\n"),
				      std::string("<4>glent: UART1 overrun at frame byte 16\n"),
				      std::string("<4>glent: UART1 overrun at frame byte 24\n"), write_failed}));
	EXPECT_FALSE(controller().violations().empty()) << "it talks while the module sends";
	for (const sim::SerialController::Violation &v : controller().violations())
		EXPECT_FALSE(v.by_module);

	// A reset stops it; the reset's drain takes the rest.
	host.close(fd);
	fd = open();
	EXPECT_EQ(peer().state(), sim::SccPeer::State::listening);
	EXPECT_EQ(board->uart().rx_waiting(), 0u);
	const Bytes next = test_frame(6, 0x02);
	peer().script({0xD1}, next);
	EXPECT_EQ(host.write(fd, {0xD1}), 0);
	EXPECT_EQ(stored(), next);
	EXPECT_TRUE(log().empty());
}

TEST_F(SccExchange, AControllerOnTheWrongLineFormatGivesGarbageAndLineErrors)
{
	// 8N1 against the UART's 8E1.  The controller reads the module's data
	// bits whole (it takes the parity bit for its stop bit: C0's is 0, a
	// framing error).  The UART reads the first frame byte whole, since it
	// starts from an idle line, but takes each 8N1 stop bit for parity and
	// the next start bit for its stop bit, and within a window sent back to
	// back it loses step: 14 characters, 12 with errors, for 16 sent, and a
	// length byte of 0x68.
	controller().line = sim::line_9600_8n1;
	const Bytes frame = test_frame(16);
	peer().script({0xC0}, frame);
	const std::size_t received_before = controller().received().size();

	EXPECT_EQ(host.write(fd, {0xC0}), -1);

	ASSERT_EQ(peer().commands().size(), 1u);
	EXPECT_EQ(peer().commands()[0].bytes, Bytes{0xC0});
	EXPECT_EQ(controller().received()[received_before].errors, unsigned(sim::rx_framing));
	EXPECT_EQ(board->uart().rx_errors(), 12u);
	Bytes s = stored();
	ASSERT_EQ(s.size(), 0x68u + 4);
	EXPECT_EQ(s[0], frame[0]);
	EXPECT_EQ(timeouts(), s.size() - 14);
	EXPECT_EQ(log().back(), write_failed);
}

// --- nothing is lost ----------------------------------------------------------------

// Every byte the controller sends after a reset ends up in a stored frame or
// in the count of a drain that logged it, in the order sent.  The frames
// carry no 0xFF, so a 0xFF in a stored frame is a position that timed out.
TEST_F(SccExchange, EveryByteTheControllerSentIsStoredOrDiscardedWithALine)
{
	struct Step {
		sim::SccPeer::FaultMode fault;
		std::size_t len;
	};
	const std::vector<Step> steps{
		{{Fault::extra_byte, 0, 0, 0x3C}, 16},
		{{}, 9},
		{{Fault::byte_late, 10, sim::ms(20)}, 16},
		{{Fault::first_byte_late, 0, sim::ms(20)}, 12},
		{{Fault::byte_missing, 2}, 20},
		{{Fault::extra_byte, 0, 0, 0x01}, 4},
		{{}, 40},
	};
	const std::size_t first_sent = peer().sent().size();
	Bytes accounted;
	std::size_t cursor = first_sent;
	auto take = [&](std::size_t n) {
		for (std::size_t i = 0; i < n && cursor < peer().sent().size(); ++i)
			accounted.push_back(peer().sent()[cursor++].byte);
	};

	for (std::size_t k = 0; k < steps.size(); ++k) {
		SCOPED_TRACE(k);
		Bytes frame = test_frame(steps[k].len, static_cast<std::uint8_t>(0x10 + k));
		ASSERT_EQ(std::count(frame.begin(), frame.end(), 0xFF), 0);
		const Bytes command{static_cast<std::uint8_t>(0xC0 + k)};
		peer().script(command, frame);
		peer().fault = steps[k].fault;
		host.clock.advance(between_writes);
		host.log.clear();
		host.write(fd, command);

		// The drain's count first, then the frame's received bytes.
		int dropped = 0;
		for (const std::string &line : log())
			for (int n = 1; n <= 16; ++n)
				if (line == discarded_line(n))
					dropped = n;
		take(static_cast<std::size_t>(dropped));
		for (std::uint8_t b : stored())
			if (b != 0xFF)
				accounted.push_back(b);
		cursor = first_sent + accounted.size();
	}
	// A last drain for whatever the last exchange left.
	host.clock.advance(between_writes);
	host.log.clear();
	int rest = MODULE_FN(scc_link_ready)(1);
	if (rest)
		EXPECT_THAT(log(), ElementsAreArray({discarded_line(rest)}));
	take(static_cast<std::size_t>(rest));

	EXPECT_EQ(accounted, bytes_of(peer().sent(), first_sent));
	EXPECT_EQ(board->uart().overruns(), 0u);
	EXPECT_EQ(board->uart().rx_waiting(), 0u);
}

} // namespace
