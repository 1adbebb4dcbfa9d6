// SPDX-License-Identifier: MIT OR GPL-2.0
// The stand-in kernel's own machinery: the clock's event queue, the port
// bus's decode and the kernel log's rate limit.
#include "sim/host/host.h"
#include "sim/models/chipset_gpio.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace {

TEST(Clock, EventsRunInTimeThenSchedulingOrderWithIdsFromOne)
{
	sim::Clock clock;
	std::vector<int> ran;
	struct Counter {
		std::vector<int> *ran;
		void fire() { ran->push_back(0); }
	} counter{&ran};
	EXPECT_EQ(clock.at(30, [&] { ran.push_back(3); }), 1u);
	EXPECT_EQ(clock.at(10, [&] { ran.push_back(1); }), 2u);
	EXPECT_EQ(clock.at<&Counter::fire>(10, &counter), 3u);
	sim::Clock::EventId late = 0;
	EXPECT_EQ(clock.at(20,
			   [&] {
				   ran.push_back(2);
				   // Due now: runs in this same advance, after the rest due now.
				   clock.at(clock.now(), [&] { ran.push_back(4); });
				   clock.cancel(late);
			   }),
		  4u);
	EXPECT_EQ(clock.at(20, [&] { ran.push_back(5); }), 5u);
	late = clock.at(20, [&] { ran.push_back(99); });
	EXPECT_TRUE(clock.pending(late));

	clock.advance(25);
	EXPECT_EQ(ran, (std::vector<int>{1, 0, 2, 5, 4}));
	EXPECT_FALSE(clock.pending(late)) << "cancelled by an event at its own time";
	EXPECT_EQ(clock.now(), 25u);
	EXPECT_EQ(clock.events_run(), 5u);
	EXPECT_EQ(clock.events_pending(), 1u);
	clock.advance(5);
	EXPECT_EQ(ran.back(), 3);
	EXPECT_EQ(clock.events_pending(), 0u);
}

TEST(Clock, CancelAndPendingOnlyConcernEventsNotYetRun)
{
	sim::Clock clock;
	int runs = 0;
	sim::Clock::EventId a = clock.after(5, [&] { ++runs; });
	sim::Clock::EventId b = clock.after(5, [&] { ++runs; });
	clock.cancel(b);
	clock.cancel(b); // twice: nothing more
	clock.cancel(0);
	clock.cancel(12345);
	EXPECT_TRUE(clock.pending(a));
	EXPECT_FALSE(clock.pending(b));
	clock.advance(5);
	EXPECT_EQ(runs, 1);
	EXPECT_FALSE(clock.pending(a));
	clock.cancel(a); // already run
	// Slots are reused; ids keep counting.
	EXPECT_EQ(clock.after(1, [&] { ++runs; }), 3u);
	clock.settle();
	EXPECT_EQ(runs, 1) << "an event in the future ran on settle";
}

// The heap against a plain ordered map, over random schedules, cancels and
// advances: the same events run, in the same order.
TEST(Clock, MatchesAnOrderedQueueOverRandomSchedules)
{
	std::mt19937 rng(7);
	sim::Clock clock;
	std::map<std::pair<sim::Nanos, sim::Clock::EventId>, int> model;
	std::vector<int> ran, expected;
	std::vector<sim::Clock::EventId> ids;
	int next_tag = 0;
	for (int step = 0; step < 20000; ++step) {
		switch (rng() % 4) {
		case 0:
		case 1: {
			sim::Nanos t = clock.now() + rng() % 200;
			int tag = next_tag++;
			sim::Clock::EventId id = clock.at(t, [&ran, tag] { ran.push_back(tag); });
			model[{t, id}] = tag;
			ids.push_back(id);
			break;
		}
		case 2:
			if (!ids.empty()) {
				sim::Clock::EventId id = ids[rng() % ids.size()];
				clock.cancel(id);
				for (auto it = model.begin(); it != model.end(); ++it)
					if (it->first.second == id) {
						model.erase(it);
						break;
					}
			}
			break;
		case 3: {
			sim::Nanos target = clock.now() + rng() % 100;
			while (!model.empty() && model.begin()->first.first <= target) {
				expected.push_back(model.begin()->second);
				model.erase(model.begin());
			}
			clock.advance(target - clock.now());
			ASSERT_EQ(ran, expected) << "at step " << step;
			ASSERT_EQ(clock.events_pending(), model.size());
			break;
		}
		}
	}
}

// A device that answers every byte port in a range with one value.
// The kernel's printk_ratelimited(): ten lines in five seconds from the
// first, then nothing until the five seconds are over; the first line after
// them says how many were dropped, in the kernel's words, before it goes out.
TEST(RateLimit, TenLinesInFiveSecondsThenTheCountOfTheRest)
{
	sim::Host host;
	auto line = [&](int n) { glent_printk_ratelimited("<4>line %d\n", n); };
	for (int n = 0; n < 15; ++n) {
		line(n);
		host.clock.advance(sim::ms(100));
	}
	host.clock.advance(sim::ms(5000) - 15 * sim::ms(100));
	line(15); // five seconds after the first: still within them
	host.clock.advance(1);
	line(16);
	line(17);

	std::vector<std::string> want;
	for (int n = 0; n < 10; ++n)
		want.push_back("<4>line " + std::to_string(n) + "\n");
	want.push_back("<4>glent_printk_ratelimited: 6 callbacks suppressed\n");
	want.push_back("<4>line 16\n");
	want.push_back("<4>line 17\n");
	EXPECT_EQ(host.log.raw_lines(), want);
	const std::vector<sim::LogLine> lines = host.log.lines();
	EXPECT_EQ(lines[10].level, 4);
	EXPECT_EQ(lines[10].time, sim::ms(5000) + 1);
}

class Constant : public sim::PortDevice {
public:
	Constant(std::uint16_t from, std::uint16_t to, std::uint32_t value) : from_(from), to_(to), value_(value) {}
	bool claims(std::uint16_t port, int) const override { return port >= from_ && port < to_; }
	std::uint32_t read(std::uint16_t, int) override { return value_; }
	void write(std::uint16_t, int, std::uint32_t) override { ++writes; }
	int writes = 0;

private:
	std::uint16_t from_, to_;
	std::uint32_t value_;
};

// The bus remembers which device claims a port; the decode must still move
// the moment GPIOBASE is written or a device comes or goes.
TEST(PortBus, DecodeFollowsGpiobaseAndAttachAtOnce)
{
	sim::Host host;
	sim::LpcBridge bridge(host, sim::Chipset::ich9r, 0x0501);
	sim::ChipsetGpio gpio(host, bridge);
	gpio.set_group(0, 0x1C, 0x1C, 0x0C); // GPIO 2 to 4 outputs, 2 and 3 high
	gpio.set_group(0, 0x1C, 0x00, 0x0C);
	const std::uint16_t lvl = 0x0C;

	EXPECT_EQ(host.ports.read(0x500 + lvl, 4), 0x0Cu);
	bridge.set_gpiobase(0x0601);
	EXPECT_EQ(host.ports.read(0x500 + lvl, 4), 0xFFFFFFFFu) << "the old base still decoded";
	EXPECT_EQ(host.ports.read(0x600 + lvl, 4), 0x0Cu);
	host.ports.write(0x600 + lvl, 4, 0x04);
	EXPECT_FALSE(gpio.pin(3).level());
	bridge.set_gpiobase(0x0001); // bits 15:6 clear: decoded nowhere
	EXPECT_EQ(host.ports.read(0x600 + lvl, 4), 0xFFFFFFFFu);
	EXPECT_EQ(host.ports.read(0x000 + lvl, 4), 0xFFFFFFFFu);
	bridge.set_gpiobase(0x0501);
	EXPECT_EQ(host.ports.read(0x500 + lvl, 4), 0x04u);

	// A device attached later answers only ports nobody claimed before it.
	Constant front(0x500, 0x540, 0x5A);
	Constant spare(0x540, 0x548, 0xA5);
	EXPECT_EQ(host.ports.read(0x544, 1), 0xFFu);
	host.ports.attach(&front);
	host.ports.attach(&spare);
	EXPECT_EQ(host.ports.read(0x544, 1), 0xA5u);
	EXPECT_EQ(host.ports.read(0x500 + lvl, 1), 0x04u) << "the GPIO block came first";
	host.ports.detach(&gpio);
	EXPECT_EQ(host.ports.read(0x500 + lvl, 1), 0x5Au) << "still decoded by the detached block";
	host.ports.detach(&spare);
	EXPECT_EQ(host.ports.read(0x544, 1), 0xFFu);
	host.ports.detach(&front);
	host.ports.attach(&gpio);
}

} // namespace
