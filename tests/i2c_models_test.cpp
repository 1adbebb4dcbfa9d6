// SPDX-License-Identifier: MIT OR GPL-2.0
// The I2C bus and controller models on their own, driven by a hand-made
// master at 100 kHz: the controller's part in writes, reads and repeated
// STARTs, its address and reset, the timing monitor at and below each
// standard-mode minimum, contention, and the trace.
#include "support/case_names.h"
#include "support/module_fixture.h"

#include "sim/boards/sm/sm_board.h"

#include <gmock/gmock.h>

#include <ostream>
#include <set>
#include <sstream>
#include <string>

using sim::I2cController;
using sim::Nanos;
using sim::ns;
using sim::us;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::Bytes;

namespace {

// How long the master holds each phase.
struct Pace {
	Nanos high = us(5);
	Nanos low = us(5);
	Nanos setup = us(1); // SDA change before SCL rises
	Nanos start_setup = us(5);
	Nanos start_hold = us(5);
	Nanos stop_setup = us(5);
	Nanos bus_free = us(5);
	bool push_pull = false;  // drives SDA high instead of letting it go
	Nanos release_delay = 0; // after SCL falls, before letting SDA go for a bit it reads
};

// A master that writes the chipset's GPIO registers straight, with no port
// access cost, so that every phase lasts exactly what its pace says.
class HandMaster {
public:
	HandMaster(sim::Host &host, sim::SmBoard &board, Pace pace) : host_(host), board_(board), pace_(pace)
	{
		apply();
	}

	void start()
	{
		if (scl_) {
			wait(pace_.bus_free);
		} else {
			wait(pace_.low - pace_.setup);
			sda(true);
			wait(pace_.setup);
			scl(true);
			wait(pace_.start_setup);
		}
		sda(false);
		wait(pace_.start_hold);
		scl(false);
	}

	void stop()
	{
		wait(pace_.low - pace_.setup);
		sda(false);
		wait(pace_.setup);
		scl(true);
		wait(pace_.stop_setup);
		release();
	}

	bool write(std::uint8_t b)
	{
		for (int i = 7; i >= 0; --i)
			bit_out((b >> i) & 1);
		return !bit_in();
	}

	std::uint8_t read(bool ack)
	{
		std::uint8_t b = 0;
		for (int i = 0; i < 8; ++i)
			b = static_cast<std::uint8_t>(b << 1 | bit_in());
		bit_out(!ack);
		return b;
	}

	void reset_line(bool level)
	{
		reset_low_ = !level;
		apply();
	}

private:
	void bit_out(bool b)
	{
		wait(pace_.low - pace_.setup);
		sda(b);
		wait(pace_.setup);
		scl(true);
		wait(pace_.high);
		scl(false);
	}

	bool bit_in()
	{
		wait(pace_.release_delay);
		release();
		wait(pace_.low - pace_.release_delay);
		scl(true);
		wait(pace_.high);
		bool v = board_.bus().sda();
		scl(false);
		return v;
	}

	void scl(bool level)
	{
		scl_ = level;
		apply();
	}

	// Open drain: a 1 lets SDA go, unless the master drives it push-pull.
	void sda(bool level)
	{
		sda_out_ = !level || pace_.push_pull;
		sda_latch_ = level;
		apply();
	}

	void release()
	{
		sda_out_ = false;
		apply();
	}

	void apply()
	{
		constexpr std::uint32_t scl_bit = 1u << sim::SmBoard::scl_gpio;
		constexpr std::uint32_t sda_bit = 1u << sim::SmBoard::sda_gpio;
		constexpr std::uint32_t reset_bit = 1u << sim::SmBoard::reset_gpio;
		std::uint32_t io_sel = (sda_out_ ? 0 : sda_bit) | (reset_low_ ? 0 : reset_bit);
		std::uint32_t lvl = (scl_ ? scl_bit : 0) | (sda_latch_ ? sda_bit : 0) | (reset_low_ ? 0 : reset_bit);
		board_.gpio().set_group(0, scl_bit | sda_bit | reset_bit, io_sel, lvl);
	}

	void wait(Nanos dt) { host_.clock.advance(dt); }

	sim::Host &host_;
	sim::SmBoard &board_;
	Pace pace_;
	bool scl_ = true;
	bool sda_out_ = false;
	bool sda_latch_ = true;
	bool reset_low_ = false;
};

class I2cModels : public testing_support::HostTest {
protected:
	sim::SmBoard board{host};
	I2cController &controller = board.controller();
	sim::I2cAnalyser &analyser = board.analyser();

	// A write of 0x5A, a repeated START into a 4-byte read, STOP, and an
	// empty write after the bus-free time.
	void session(HandMaster &m, Bytes *answer = nullptr)
	{
		m.start();
		EXPECT_TRUE(m.write(0xE2));
		EXPECT_TRUE(m.write(0x5A));
		m.start();
		EXPECT_TRUE(m.write(0xE3));
		for (int i = 0; i < 4; ++i) {
			std::uint8_t b = m.read(i < 3);
			if (answer)
				answer->push_back(b);
		}
		m.stop();
		m.start();
		EXPECT_TRUE(m.write(0xE2));
		m.stop();
	}

	std::set<std::string> rules_broken() const
	{
		std::set<std::string> rules;
		for (const sim::I2cTimingViolation &v : analyser.violations())
			rules.insert(v.rule);
		return rules;
	}
};

TEST_F(I2cModels, ControllerTakesWritesReadsAndRepeatedStarts)
{
	controller.set_answer({0x00, 0xA5, 0xFF, 0x3C});
	HandMaster m(host, board, {});
	Bytes answer;
	session(m, &answer);

	EXPECT_THAT(answer, ElementsAre(0x00, 0xA5, 0xFF, 0x3C));
	const std::vector<sim::I2cTransaction> &tr = controller.transactions();
	ASSERT_EQ(tr.size(), 3u);
	EXPECT_FALSE(tr[0].read);
	EXPECT_FALSE(tr[0].stopped) << "ended by the repeated START";
	EXPECT_THAT(tr[0].bytes, ElementsAre(0x5A));
	EXPECT_TRUE(tr[1].read);
	EXPECT_TRUE(tr[1].stopped);
	EXPECT_THAT(tr[1].bytes, ElementsAre(0x00, 0xA5, 0xFF, 0x3C));
	EXPECT_THAT(tr[1].acks, ElementsAre(true, true, true, false));
	EXPECT_TRUE(tr[2].bytes.empty());
	EXPECT_TRUE(tr[2].stopped);
	EXPECT_TRUE(analyser.violations().empty());
	EXPECT_TRUE(board.bus().contentions().empty()) << "an open-drain master never fights";
	EXPECT_FALSE(controller.pulling_sda());
}

TEST_F(I2cModels, AfterTheAnswerTheControllerSendsOnesWhileAcked)
{
	controller.set_answer({1, 2, 3, 4});
	HandMaster m(host, board, {});
	m.start();
	ASSERT_TRUE(m.write(0xE3));
	for (int i = 0; i < 4; ++i)
		m.read(true);
	EXPECT_EQ(m.read(false), 0xFF);
	m.stop();
	EXPECT_THAT(controller.transactions().at(0).bytes, ElementsAre(1, 2, 3, 4, 0xFF));
}

TEST_F(I2cModels, OtherAddressesAreNotAcknowledged)
{
	HandMaster m(host, board, {});
	for (std::uint8_t addr : {0x70, 0x72, 0x00, 0x7F}) {
		m.start();
		EXPECT_FALSE(m.write(static_cast<std::uint8_t>(addr << 1))) << int(addr);
		EXPECT_FALSE(m.write(0x55)) << "a byte after a NACKed address";
		m.stop();
	}
	EXPECT_TRUE(controller.transactions().empty());
}

TEST_F(I2cModels, ResetLetsGoOfSdaAndForgetsTheTransaction)
{
	controller.set_answer({0x00, 0, 0, 0});
	HandMaster m(host, board, {});
	m.start();
	ASSERT_TRUE(m.write(0xE3));
	EXPECT_FALSE(board.bus().sda()) << "the first answer bit, a 0, is on SDA";

	Nanos low_at = host.clock.now();
	m.reset_line(false);
	EXPECT_TRUE(controller.in_reset());
	EXPECT_TRUE(board.bus().sda());
	ASSERT_EQ(controller.transactions().size(), 1u);
	EXPECT_FALSE(controller.transactions()[0].stopped);
	EXPECT_EQ(controller.transactions()[0].end, low_at);
	m.stop();
	m.start();
	EXPECT_FALSE(m.write(0xE2)) << "held in reset";
	m.stop();

	host.clock.advance(us(100));
	m.reset_line(true);
	ASSERT_EQ(controller.resets().size(), 1u);
	EXPECT_EQ(controller.resets()[0].start, low_at);
	EXPECT_EQ(controller.resets()[0].length, host.clock.now() - low_at);
	m.start();
	EXPECT_TRUE(m.write(0xE2));
	m.stop();
	EXPECT_EQ(controller.transactions().size(), 2u);
}

// The controller moves SDA a data hold time after each falling edge of SCL:
// its ACK after the eighth, then each bit of its answer.
TEST_F(I2cModels, TheControllerChangesSdaAHoldTimeAfterSclFalls)
{
	controller.set_answer({0x80, 0, 0, 0});
	HandMaster m(host, board, {});
	m.start();
	ASSERT_TRUE(m.write(0xE3));
	m.read(false);
	m.stop();

	const sim::Trace::SignalId sda = host.trace.find("i2c", "sda");
	const std::vector<sim::I2cClockPulse> &clocks = board.decoder().clocks();
	const Nanos hold = controller.data_hold;
	ASSERT_EQ(hold, ns(300));
	// The ACK: SDA falls after the eighth clock; the first answer bit (1)
	// rises after the ninth, the second (0) falls after the tenth.
	for (auto [clock, level] : {std::pair{7, 0u}, std::pair{8, 1u}, std::pair{9, 0u}}) {
		const Nanos fall = clocks.at(static_cast<std::size_t>(clock)).fall;
		EXPECT_EQ(host.trace.value_at(sda, fall + hold - 1), 1u - level) << "clock " << clock;
		EXPECT_EQ(host.trace.value_at(sda, fall + hold), level) << "clock " << clock;
	}
}

// --- timing monitor -----------------------------------------------------------

struct TimingCase {
	const char *name;
	Pace pace;
	std::set<std::string> broken;
};

void PrintTo(const TimingCase &c, std::ostream *os) { *os << c.name; }

class TimingMonitor : public I2cModels, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(TimingMonitor, FlagsExactlyTheRuleBroken)
{
	HandMaster m(host, board, GetParam().pace);
	session(m);
	EXPECT_EQ(rules_broken(), GetParam().broken);
	for (const sim::I2cTimingViolation &v : analyser.violations())
		EXPECT_LT(v.actual, v.minimum) << v.rule;
}

// Every phase at exactly its minimum passes; 100 ns less breaks its rule.
constexpr Pace at_minimum{us(4), ns(4700), ns(250), ns(4700), us(4), us(4), ns(4700)};

Pace with(Nanos Pace::*field, Nanos value)
{
	Pace p = at_minimum;
	p.*field = value;
	return p;
}

INSTANTIATE_TEST_SUITE_P(
	StandardMode, TimingMonitor,
	::testing::Values(TimingCase{"at_the_minimums", at_minimum, {}},
			  TimingCase{"clock_high", with(&Pace::high, ns(3900)), {"tHIGH"}},
			  TimingCase{"clock_low", with(&Pace::low, ns(4600)), {"tLOW"}},
			  TimingCase{"data_setup", with(&Pace::setup, ns(150)), {"tSU;DAT"}},
			  TimingCase{"start_hold", with(&Pace::start_hold, ns(3900)), {"tHD;STA"}},
			  TimingCase{"repeated_start_setup", with(&Pace::start_setup, ns(4600)), {"tSU;STA"}},
			  TimingCase{"stop_setup", with(&Pace::stop_setup, ns(3900)), {"tSU;STO"}},
			  TimingCase{"bus_free", with(&Pace::bus_free, ns(4600)), {"tBUF"}}),
	testing_support::ByName());

// --- contention and trace ---------------------------------------------------------

TEST_F(I2cModels, DrivingSdaHighIntoAnAckIsContentionUntilReleased)
{
	Pace pace;
	pace.push_pull = true;
	pace.release_delay = us(2);
	HandMaster m(host, board, pace);
	m.start();
	ASSERT_TRUE(m.write(0xE2)); // last bit 0: nothing to fight
	EXPECT_TRUE(board.bus().contentions().empty());
	ASSERT_TRUE(m.write(0x01));
	m.stop();

	const std::vector<sim::I2cClockPulse> &clocks = board.decoder().clocks();
	ASSERT_EQ(board.bus().contentions().size(), 1u);
	// From the controller's ACK, a hold time after SCL falls.
	EXPECT_EQ(board.bus().contentions()[0].start, clocks.at(9 + 7).fall + controller.data_hold);
	EXPECT_EQ(board.bus().contentions()[0].length, us(2) - controller.data_hold);
	EXPECT_TRUE(board.decoder().ack_handover(board.bus().contentions()[0]));
}

TEST_F(I2cModels, DrivingSdaHighAgainstAStuckDeviceIsNoHandover)
{
	Pace pace;
	pace.push_pull = true;
	controller.set_fault(I2cController::Fault::sda_held_low);
	HandMaster m(host, board, pace);
	m.start();
	m.write(0xE2); // 1110 0010: fights from the first bit to the fourth
	m.stop();

	const std::vector<sim::I2cClockPulse> &clocks = board.decoder().clocks();
	ASSERT_FALSE(board.bus().contentions().empty());
	const sim::I2cContention &c = board.bus().contentions()[0];
	EXPECT_LT(c.start, clocks.at(0).rise);
	EXPECT_GT(c.start + c.length, clocks.at(2).fall);
	EXPECT_FALSE(board.decoder().ack_handover(c));
}

TEST_F(I2cModels, TraceHoldsTheLinesForADecoderAndTheProtocolNotes)
{
	HandMaster m(host, board, {});
	m.start();
	m.write(0xE2);
	m.write(0x5A);
	m.stop();
	controller.set_fault(I2cController::Fault::absent);
	m.start();
	m.write(0xE3);
	m.stop();

	std::vector<std::string> notes;
	for (const sim::Trace::Note &n : host.trace.notes())
		if (n.source == "i2c")
			notes.push_back(n.text);
	EXPECT_THAT(notes, ElementsAre("START", "address 0x71 write ACK", "data 0x5A ACK", "STOP", "START",
				       "address 0x71 read NACK", "STOP"));

	std::ostringstream vcd;
	host.trace.write_vcd(vcd);
	EXPECT_THAT(vcd.str(), HasSubstr("$scope module i2c $end"));
	for (const char *line : {" scl $end", " sda $end", " reset $end"})
		EXPECT_THAT(vcd.str(), HasSubstr(line));
}

} // namespace

// --- pin watchers --------------------------------------------------------------

namespace {

// The GPIO block on its own, with one pin made a GPIO input.
class PinWatchers : public testing_support::HostTest {
protected:
	sim::LpcBridge bridge{host, sim::Chipset::ich9r, 0x0501};
	std::optional<sim::ChipsetGpio> gpio{std::in_place, host, bridge};
	static constexpr std::uint16_t gp_io_sel = 0x0504;

	// Turns GPIO 3 output and back, through the port as the module would.
	void toggle_sda_direction()
	{
		std::uint32_t v = host.ports.read(gp_io_sel, 4);
		host.ports.write(gp_io_sel, 4, v & ~(1u << 3));
		host.ports.write(gp_io_sel, 4, v);
	}
	void SetUp() override { gpio->set_group(0, 1u << 3, 1u << 3, 0); }
};

TEST_F(PinWatchers, AWatcherIsCalledWhileItsHandleIsKeptAndNeverAfter)
{
	int calls = 0;
	sim::Watch watch = gpio->pin(3).watch([&](const sim::GpioPin &) { ++calls; });
	toggle_sda_direction();
	EXPECT_EQ(calls, 2);

	sim::Watch moved = std::move(watch);
	EXPECT_FALSE(watch.active());
	toggle_sda_direction();
	EXPECT_EQ(calls, 4) << "the moved handle holds the registration";

	moved.reset();
	toggle_sda_direction();
	EXPECT_EQ(calls, 4);
}

// A watcher that unregisters itself, or another, while the watchers are
// being called: the call in progress ends, no later call reaches either.
TEST_F(PinWatchers, UnregisteringDuringTheCallsIsSafe)
{
	int first = 0, second = 0;
	sim::Watch a, b;
	a = gpio->pin(3).watch([&](const sim::GpioPin &) {
		++first;
		a.reset();
		b.reset();
	});
	b = gpio->pin(3).watch([&](const sim::GpioPin &) { ++second; });
	toggle_sda_direction();
	EXPECT_EQ(first, 1);
	EXPECT_EQ(second, 0);
}

// An I2C bus and its controller destroyed before the GPIO block they hang
// off: writing the block's registers afterwards reaches neither (it was a
// use-after-free under AddressSanitizer), and handles that outlive the block
// go quietly.
TEST_F(PinWatchers, ModelsThatGoBeforeTheirPinsLeaveNoWatcherBehind)
{
	auto bus = std::make_unique<sim::I2cBus>(host, gpio->pin(2), gpio->pin(3));
	auto controller = std::make_unique<sim::I2cController>(host, *bus, gpio->pin(4));
	controller.reset();
	bus.reset();
	toggle_sda_direction();
	host.ports.write(0x050C, 4, 0);

	int calls = 0;
	sim::Watch outlives = gpio->pin(3).watch([&](const sim::GpioPin &) { ++calls; });
	gpio.reset();
	EXPECT_FALSE(outlives.active());
	outlives.reset();
	EXPECT_EQ(calls, 0);
}

} // namespace
