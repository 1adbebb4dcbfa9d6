// SPDX-License-Identifier: MIT OR GPL-2.0
// Far ends that fail in ways the other suites leave without a figure: a
// silent controller's whole cost on the clock, a serial port with no UART
// behind it, a receiver that never empties, and an I2C device that holds SDA
// low, for a few clock pulses or for ever.
#include "support/case_names.h"
#include "support/pelna_board_fixture.h"
#include "support/sm_board_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>

using namespace testing_support;
using ::testing::Each;
using ::testing::ElementsAre;

namespace {

sim::Nanos busy_waits(const sim::Host &host)
{
	sim::Nanos sum = 0;
	for (const sim::Wait &w : host.waits())
		if (w.kind == sim::WaitKind::busy)
			sum += w.length;
	return sum;
}

class UartFault : public PelnaBoardTest {
protected:
	int boot(const sim::PelnaBoardOptions &options = {})
	{
		make_board(options);
		load();
		return open();
	}
	Bytes stored(int fd)
	{
		sim::UserBuffer buf = host.user.alloc(260);
		glent_ssize_t n = host.read(fd, buf);
		return n > 0 ? buf.bytes(static_cast<std::size_t>(n)) : Bytes{};
	}
};

// Every one of the 259 positions times out: 259 x 99 polls 40 us apart,
// the two 10 ms pauses, 32 flow-control bytes with 12 ms each, 500 us before
// each of the 2 + 32 bytes sent and 1 ms after each command byte.  Nothing
// else waits: the rest is port access time.
TEST_F(UartFault, SilentControllerHoldsTheWriteForItsWaitsAndPortTimeAlone)
{
	int fd = boot();
	peer().fault = {sim::SccPeer::Fault::silent};
	const std::uint64_t accesses_before = host.ports.reads() + host.ports.writes();
	const sim::Nanos t0 = host.clock.now();

	EXPECT_EQ(host.write(fd, {0xC0, 0xC1}), -1);

	const sim::Nanos waits = sim::us(259 * 99 * 40 + 2 * 10'000 + 32 * 12'000 + 34 * 500 + 2 * 1'000);
	EXPECT_EQ(waits, sim::us(1'448'640));
	EXPECT_EQ(busy_waits(host), waits);
	const std::uint64_t accesses = host.ports.reads() + host.ports.writes() - accesses_before;
	EXPECT_EQ(host.clock.now() - t0, waits + accesses * host.ports.access_cost);
	EXPECT_EQ(log_count(timeout_line), 259u);
	EXPECT_EQ(log().back(), write_failed);
	EXPECT_EQ(stored(fd), Bytes(259, 0xFF));
	host.close(fd);
}

// The silent write keeps the CPU for 1.45 s of busy-waits; between its 1 ms
// steps and its receive polls the module offers the scheduler a point to
// give it up.  The longest stretch of waits without one is a byte sent
// (500 us before it) and the 1 ms after it; the wire and the waits are the
// ones above.
TEST_F(UartFault, SilentWriteOffersTheCpuAtLeastEveryStepAndPoll)
{
	int fd = boot();
	peer().fault = {sim::SccPeer::Fault::silent};

	EXPECT_EQ(host.write(fd, {0xC0, 0xC1}), -1);

	const std::vector<sim::Nanos> &points = host.resched_points();
	ASSERT_FALSE(points.empty());
	EXPECT_EQ(longest_wait_without_resched(), sim::us(500 + 1'000));
	EXPECT_EQ(busy_waits(host), sim::us(1'448'640));
	// One after every 1 ms step and every receive poll.
	EXPECT_EQ(points.size(), std::size_t{259 * 99 + 2 * 10 + 32 * 12 + 2 * 1});
	host.close(fd);
}

// An absent port reads 0xFF: LSR shows a byte waiting, the transmitter
// empty and every line error at every read, which a 16550 cannot show twice
// running.  The open's reset sees it with its line; then a write of any
// length, the empty command included, fails at once: two LSR reads, one
// line naming the missing UART, nothing sent, no wait, and no frame stored,
// even where an exchange had stored one before.
struct NoUartCase {
	const char *name;
	std::size_t length;
};

class NoUart : public UartFault, public ::testing::WithParamInterface<NoUartCase> {};

TEST_P(NoUart, AWriteOfAnyLengthFailsAtOnceWithOneLine)
{
	int fd = boot();
	peer().script({0xC0, 0xC1}, sim::SccPeer::frame(0x10, 0x20, {1, 2, 3}, 0x30));
	ASSERT_EQ(host.write(fd, {0xC0, 0xC1}), 0);
	ASSERT_EQ(stored(fd).size(), 7u);
	host.ports.detach(&board->uart()); // the part is gone: its ports read all ones
	const std::string no_uart = "<4>glent: no UART1 at 0x2F8: its LSR reads 0xFF\n";
	host.close(fd);
	fd = host.open();
	host.settle(fd);
	EXPECT_THAT(log(), ElementsAre(no_uart)) << "the open's reset";
	clear_captures();
	const sim::Nanos t0 = host.clock.now();

	EXPECT_EQ(host.write(fd, Bytes(GetParam().length, 0xC0)), -1);

	EXPECT_THAT(log(), ElementsAre(no_uart, write_failed));
	EXPECT_EQ(uart_accesses(), (std::vector<RegAccess>{{sim::Dir::in, 5, 0xFF}, {sim::Dir::in, 5, 0xFF}}));
	EXPECT_EQ(other_accesses(), 0u);
	EXPECT_TRUE(host.waits().empty());
	EXPECT_EQ(host.clock.now() - t0, 2 * host.ports.access_cost);
	EXPECT_EQ(stored(fd), Bytes{}) << "a read returns 0";
	host.close(fd);
}

INSTANTIATE_TEST_SUITE_P(Commands, NoUart,
			 ::testing::Values(NoUartCase{"empty", 0}, NoUartCase{"one_byte", 1},
					   NoUartCase{"longest", 260}),
			 testing_support::ByName());

// A port without a UART is named once by each run of the work item and once
// by each call, however many of their steps find it so: the open's reset in
// the work item says it, and then the write; a first call that comes before
// the kernel thread has begun does the reset itself, finds the port empty
// twice, and says it once.
struct MissingUartCase {
	const char *name;
	sim::Nanos start_delay; // of the work item
	std::size_t lines;      // naming the missing UART
};

class MissingUart : public UartFault, public ::testing::WithParamInterface<MissingUartCase> {};

TEST_P(MissingUart, IsNamedOnceByTheResetAndOnceByEachCall)
{
	int fd = boot();
	host.ports.detach(&board->uart());
	host.close(fd);
	host.finish_work();
	host.work.start_delay = GetParam().start_delay;
	clear_captures();
	fd = host.open();

	EXPECT_EQ(host.write(fd, {0xC0}), -1);
	host.finish_work();

	std::vector<std::string> lines(GetParam().lines, "<4>glent: no UART1 at 0x2F8: its LSR reads 0xFF\n");
	lines.push_back(write_failed);
	EXPECT_EQ(log(), lines);
	host.close(fd);
}

INSTANTIATE_TEST_SUITE_P(Resets, MissingUart,
			 ::testing::Values(MissingUartCase{"in_the_work_item", 0, 2},
					   MissingUartCase{"in_the_first_call", sim::ms(1), 1}),
			 testing_support::ByName());

// A tight loop of writes on a port without a UART: every write fails at
// once with the driver's own line, and the warning that names the missing
// UART goes through the kernel's rate limit, ten in five seconds; the first
// after them says how many the kernel dropped.
TEST_F(UartFault, ATightLoopOfFailingWritesIsToldOfTheMissingUartTenTimesInFiveSeconds)
{
	int fd = boot();
	host.ports.detach(&board->uart());
	host.close(fd);
	host.finish_work();
	fd = host.open();
	host.settle(fd);
	clear_captures();
	const std::string no_uart = "<4>glent: no UART1 at 0x2F8: its LSR reads 0xFF\n";

	for (int i = 0; i < 30; ++i) {
		EXPECT_EQ(host.write(fd, {0xC0}), -1);
		host.clock.advance(sim::ms(100));
	}
	EXPECT_EQ(log_count(write_failed), 30u) << "the driver's own line at every failure";
	EXPECT_EQ(log_count(no_uart), 10u - 1u) << "the open's reset had the first of the ten";
	host.clock.advance(sim::ms(2000));
	EXPECT_EQ(host.write(fd, {0xC0}), -1);
	const std::vector<std::string> lines = log();
	ASSERT_GE(lines.size(), 3u);
	EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
		  (std::vector<std::string>{"<4>glent_printk_ratelimited: 21 callbacks suppressed\n", no_uart,
					    write_failed}));
	host.close(fd);
}

// A write that fails at the drain's bound, a receiver that never empties,
// after an earlier exchange stored its frame: nothing is left to read.
TEST_F(UartFault, AWriteThatFailsAtTheDrainsBoundLeavesNoOldFrameToRead)
{
	int fd = boot();
	peer().script({0xC0, 0xC1}, sim::SccPeer::frame(0x10, 0x20, {1, 2, 3}, 0x30));
	ASSERT_EQ(host.write(fd, {0xC0, 0xC1}), 0);
	ASSERT_EQ(stored(fd).size(), 7u);
	host.ports.detach(&board->uart());
	UartStandIn endless(host, {0x61}); // a byte waiting at every read
	clear_captures();

	EXPECT_EQ(host.write(fd, {0xD0}), -1);

	EXPECT_THAT(log(),
		    ElementsAre("<4>glent: UART1 receiver not empty after discarding 512 bytes\n", write_failed));
	EXPECT_TRUE(thr_bytes().empty());
	sim::UserBuffer buf = host.user.alloc(260, 0x5A);
	EXPECT_EQ(host.read(fd, buf), 0);
	EXPECT_EQ(buf.bytes(), Bytes(260, 0x5A));
	host.close(fd);
}

// A device left in the middle of a byte it sends holds SDA low with a 0 of
// it, and puts the rest of the byte on SDA one bit a falling edge of SCL;
// held for ever, it would make every acknowledge clock read as ACK and
// every bit the module reads as 0.  The module reads the released SDA
// before START (three reads, no wait) and, finding it low, clears the bus:
// up to nine clock pulses of 100 us low and 100 us high, SDA sampled with
// SCL high in each, until it reads high (a 1 of the byte, or the device
// done with it); then SDA taken low (a START, which ends the device's
// byte), one clock, and SDA let go with SCL high, so that the pull-up
// raises it (a STOP), and after a settling wait a look again.  SDA is never
// driven high on the way, so nothing fights the device whatever its byte
// holds.  A device that let go in time costs its pulses, the clear and one
// line, and the transaction goes through, its START without turning SDA
// into an output first (the clear left its latch low); one that takes SDA
// again after the clear's STOP fails the call with its line; one that never
// lets go fails it after the nine pulses, without a START or a STOP.
namespace clear {
constexpr Cost pulse = cost::level * 2 + cost::bus_check; // SCL low, SCL high, SDA sampled
// SDA low (a START), SCL low, SCL high, SDA let go (a STOP) and its settling wait.
constexpr Cost stop = cost::level * 3 + cost::turn + Cost{0, 100};
// The clear, the look again, and the START after them without its turn.
constexpr Cost cleared(int pulses) { return pulse * pulses + stop + cost::bus_check - cost::turn; }
// The look, the clear and the look again that finds SDA taken again.
constexpr Cost retaken(int pulses) { return cost::bus_check + pulse * pulses + stop + cost::bus_check; }
} // namespace clear

struct StuckSdaCase {
	const char *name;
	int pulses;             // that clear the bus; I2cController::for_ever: none do; 0: not held
	std::vector<bool> rest; // of its byte, from the 0 on SDA; none: that many zeros (sda-held-low)
	bool again = false;     // stuck in the byte again after every STOP
};

void PrintTo(const StuckSdaCase &c, std::ostream *os) { *os << c.name; }

class StuckSda : public SmBoardTest, public ::testing::WithParamInterface<StuckSdaCase> {};

TEST_P(StuckSda, TheBusIsClockedFreeOrTheTransactionFailsBeforeStart)
{
	const StuckSdaCase &c = GetParam();
	const bool frees = c.pulses != sim::I2cController::for_ever && !c.again;
	const bool clears = c.pulses != sim::I2cController::for_ever;
	boot();
	int fd = host.open();
	ASSERT_GE(fd, 0);
	const std::string held = "<4>glent: I2C SDA held low by a device before START, bus not free\n";
	for (bool write : {true, false}) {
		SCOPED_TRACE(write ? "write" : "read");
		if (c.rest.empty())
			controller().hold_sda_low(c.pulses);
		else
			controller().stick_in_byte(c.rest, c.again);
		begin();
		sim::UserBuffer buf = host.user.alloc(4, 0x5A);
		const glent_ssize_t rc = write ? host.write(fd, {0xA5, 0x01}) : host.read(fd, buf);
		const Cost healthy = write ? cost::write(2) : cost::read;
		std::vector<std::string> wire;
		for (const sim::I2cBusEvent &e : decoder().events())
			if (e.kind != sim::I2cBusEvent::Kind::byte)
				wire.push_back(e.kind == sim::I2cBusEvent::Kind::start ? "S" : "P");
		// Nothing on SDA is ever driven against the device: the only
		// contention is the ACK handover of a byte ending in 1 (0xE3, 0x01).
		for (const sim::I2cContention &k : bus().contentions())
			EXPECT_TRUE(decoder().ack_handover(k)) << "SDA driven against the device at " << k.start;

		std::vector<std::string> lines;
		if (c.pulses > 0 && frees)
			lines.push_back("<4>glent: I2C bus cleared: SDA let go after " + std::to_string(c.pulses) +
					" clock pulse" + (c.pulses == 1 ? "" : "s") + "\n");
		if (frees) {
			EXPECT_EQ(rc, write ? 0 : 4);
			EXPECT_EQ(elapsed(), (healthy + (c.pulses ? clear::cleared(c.pulses) : Cost{}))
						     .time(host.ports.access_cost));
			ASSERT_EQ(controller().transactions().size(), 1u);
			EXPECT_EQ(controller().transactions()[0].read, !write);
			// The transaction's own clock pulses, START's and STOP's among
			// them, behind the bus clear's and the one between its START
			// and its STOP.
			EXPECT_EQ(decoder().clocks().size(),
				  static_cast<std::size_t>((c.pulses ? c.pulses + 1 : 0) + (write ? 29 : 47)));
			EXPECT_EQ(wire, (c.pulses ? std::vector<std::string>{"S", "P", "S", "P"}
						  : std::vector<std::string>{"S", "P"}))
				<< "the bus clear's START and STOP before the transaction";
			expect_idle_and_in_time();
		} else {
			lines.push_back(held);
			lines.push_back(write ? "bitbang_i2c_send_start failed\n" : "<2>Glent Read Failed\n");
			if (write)
				lines.push_back("<2>Glent Write Failed\n");
			EXPECT_EQ(rc, -1);
			if (clears) {
				EXPECT_EQ(elapsed(), clear::retaken(c.pulses).time(host.ports.access_cost));
				EXPECT_EQ(decoder().clocks().size(), static_cast<std::size_t>(c.pulses + 1));
				EXPECT_EQ(wire, (std::vector<std::string>{"S", "P", "S"}))
					<< "the clear's START and STOP, and the device's own START as it takes SDA";
				EXPECT_TRUE(bus().sda() == false && controller().pulling_sda())
					<< "SDA not taken again";
			} else {
				EXPECT_EQ(elapsed(), (cost::bus_check + clear::pulse * 9).time(host.ports.access_cost));
				EXPECT_EQ(decoder().clocks().size(), 9u);
				EXPECT_TRUE(wire.empty()) << "a START or a STOP";
			}
			EXPECT_TRUE(controller().transactions().empty());
			EXPECT_EQ(buf.bytes(), Bytes(4, 0x5A));
			EXPECT_TRUE(board->scl().driven_level() && board->sda().is_input()) << "SCL high, SDA released";
			for (const sim::I2cTimingViolation &v : board->analyser().violations())
				ADD_FAILURE() << v.rule << " at " << v.time;
		}
		EXPECT_EQ(log(), lines);
		const sim::Nanos first_start = frees ? decoder().events().at(c.pulses ? 2 : 0).time : ~sim::Nanos{0};
		for (const sim::I2cContention &k : bus().contentions())
			EXPECT_GT(k.start, first_start) << "a contention before the transaction's START";
		// Each pulse of the bus clear: SCL high for 100 us, the three reads
		// of the sample, and the next level change's accesses; the last, which
		// found SDA high, also SDA taken low and its settling wait.
		const int clear_pulses = clears ? c.pulses : 9;
		ASSERT_GE(decoder().clocks().size(), static_cast<std::size_t>(clear_pulses));
		for (int i = 0; i < clear_pulses; ++i) {
			const sim::I2cClockPulse &p = decoder().clocks()[static_cast<std::size_t>(i)];
			const bool last = clears && i == c.pulses - 1;
			EXPECT_EQ(p.sda, last) << "pulse " << i << ": SDA high at the rise";
			if (p.fall)
				EXPECT_EQ(p.fall - p.rise,
					  sim::us(last ? 200 : 100) + (last ? 15 : 9) * host.ports.access_cost)
					<< "pulse " << i;
		}
	}

	// Once the device lets go, the next write goes through as on a free bus;
	// after a clear whose look again failed, its START does not turn SDA.
	controller().set_fault(sim::I2cController::Fault::none);
	begin();
	EXPECT_EQ(host.write(fd, {0xA5, 0x01}), 0);
	EXPECT_EQ(elapsed(), (cost::write(2) - (c.again ? cost::turn : Cost{})).time(host.ports.access_cost));
	EXPECT_TRUE(bus().contentions().empty() ||
		    std::all_of(bus().contentions().begin(), bus().contentions().end(),
				[&](const sim::I2cContention &k) { return decoder().ack_handover(k); }));
	host.close(fd);
}

const std::vector<bool> bits_0101{false, true, false, true};
const std::vector<bool> bits_0001{false, false, false, true};

INSTANTIATE_TEST_SUITE_P(
	Pulses, StuckSda,
	::testing::Values(StuckSdaCase{"not_held", 0, {}}, StuckSdaCase{"one", 1, {}}, StuckSdaCase{"nine", 9, {}},
			  StuckSdaCase{"never", sim::I2cController::for_ever, {}},
			  StuckSdaCase{"read_byte_rest_0101", 1, bits_0101},
			  StuckSdaCase{"read_byte_rest_0001", 3, bits_0001},
			  StuckSdaCase{"read_byte_rest_01111111", 1, {false, true, true, true, true, true, true, true}},
			  StuckSdaCase{"read_byte_rest_00000000", 8, std::vector<bool>(8, false)},
			  StuckSdaCase{"taken_again_after_the_stop_0101", 1, bits_0101, true},
			  StuckSdaCase{"taken_again_after_the_stop_0001", 3, bits_0001, true}),
	testing_support::ByName());

} // namespace
