// SPDX-License-Identifier: MIT OR GPL-2.0
// Far ends that fail in ways the other suites leave without a figure: a
// silent controller's whole cost on the clock, a serial port with no UART
// behind it, and an I2C device that holds SDA low for ever.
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
	sim::Nanos longest = 0, stretch = 0;
	std::size_t next = 0;
	for (const sim::Wait &w : host.waits()) {
		for (; next < points.size() && points[next] <= w.time; ++next)
			stretch = 0;
		stretch += w.length;
		longest = std::max(longest, stretch);
	}
	EXPECT_EQ(longest, sim::us(500 + 1'000));
	EXPECT_EQ(busy_waits(host), sim::us(1'448'640));
	// One after every 1 ms step and every receive poll.
	EXPECT_EQ(points.size(), std::size_t{259 * 99 + 2 * 10 + 32 * 12 + 2 * 1});
	host.close(fd);
}

// An absent port reads 0xFF: LSR shows a byte waiting, the transmitter
// empty and every line error at every read.  The reset's drain after the
// open stops at its bound with its line.  A command fails at once: the drain before it
// hits the same bound, nothing is sent and no frame is stored.  An empty
// command, which drains nothing, fails on the line errors of every byte.
TEST_F(UartFault, NoUartBehindThePortFailsEveryWrite)
{
	make_board({.uart = false});
	load();
	host.log.clear();
	int fd = host.open();
	ASSERT_GE(fd, 0);
	settle(fd);
	const std::string full = "<4>glent: UART1 receiver not empty after discarding 512 bytes\n";
	EXPECT_THAT(log(), ElementsAre(full)) << "the open's reset";
	clear_captures();
	const sim::Nanos t0 = host.clock.now();

	EXPECT_EQ(host.write(fd, {0xC0}), -1);

	EXPECT_THAT(log(), ElementsAre(full, write_failed));
	EXPECT_TRUE(thr_bytes().empty());
	EXPECT_TRUE(host.waits().empty());
	// 513 LSR reads and 512 RBR reads, and nothing else.
	EXPECT_EQ(host.clock.now() - t0, 1025 * host.ports.access_cost);
	EXPECT_EQ(stored(fd), Bytes{});

	clear_captures();
	EXPECT_EQ(host.write(fd, {}), -1);
	EXPECT_EQ(log_count("<4>glent: UART1 break at frame byte 0\n"), 1u);
	EXPECT_EQ(log_count("<4>glent: UART1 break at frame byte 258\n"), 1u);
	EXPECT_EQ(log().size(), 259u + 1);
	EXPECT_EQ(log().back(), write_failed);
	EXPECT_EQ(stored(fd), Bytes(259, 0xFF));
	host.close(fd);
}

// A device that pulls SDA low and never lets go would make every
// acknowledge clock read as ACK and every bit the module reads as 0.  The
// module looks at the released SDA before START, with three reads and no
// wait, and gives up with its line: nothing goes on the bus.  Once the line
// is let go, the next write goes through.
class StuckSda : public SmBoardTest {};

TEST_F(StuckSda, TheTransactionFailsBeforeStartWithItsLine)
{
	boot();
	int fd = host.open();
	ASSERT_GE(fd, 0);
	controller().set_fault(sim::I2cController::Fault::sda_held_low);
	const std::string held = "<4>glent: I2C SDA held low by a device before START, bus not free\n";

	begin();
	EXPECT_EQ(host.write(fd, {0xA5, 0x01}), -1);
	EXPECT_EQ(elapsed(), cost::bus_check.time(host.ports.access_cost));
	EXPECT_THAT(log(), ElementsAre(held, "bitbang_i2c_send_start failed\n", "<2>Glent Write Failed\n"));
	begin();
	sim::UserBuffer buf = host.user.alloc(4, 0x5A);
	EXPECT_EQ(host.read(fd, buf), -1);
	EXPECT_EQ(elapsed(), cost::bus_check.time(host.ports.access_cost));
	EXPECT_THAT(log(), ElementsAre(held, "<2>Glent Read Failed\n"));
	EXPECT_EQ(buf.bytes(), Bytes(4, 0x5A));
	EXPECT_TRUE(bus().clocks().empty());
	EXPECT_TRUE(bus().contentions().empty());
	EXPECT_TRUE(host.waits().empty());

	controller().set_fault(sim::I2cController::Fault::none);
	begin();
	EXPECT_EQ(host.write(fd, {0xA5, 0x01}), 0);
	EXPECT_EQ(elapsed(), cost::write(2).time(host.ports.access_cost));
	host.close(fd);
}

} // namespace
