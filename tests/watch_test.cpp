// SPDX-License-Identifier: MIT OR GPL-2.0
// The one way a model is watched: a pin's watchers, a serial wire's
// listeners and an I2C bus's devices all register through a Watch handle and
// keep the same rules while they are being called.
#include "support/case_names.h"
#include "support/module_fixture.h"

#include "sim/models/chipset_gpio.h"
#include "sim/models/i2c_bus.h"
#include "sim/models/serial_line.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

using sim::Watch;

// One model and the thing on it that can be watched.  fire() makes exactly
// one round of calls; gone() destroys the model, leaving its handles behind.
class Rig {
public:
	virtual ~Rig() = default;
	virtual Watch add(std::function<void()> call) = 0;
	virtual void fire() = 0;
	virtual void gone() = 0;
};

// GPIO 3 of the ICH9R's block, turned output and input by turns.
class PinRig : public Rig {
public:
	explicit PinRig(sim::Host &host) : host_(host), bridge_(host, sim::Chipset::ich9r, 0x0501)
	{
		gpio_.emplace(host, bridge_);
		gpio_->set_group(0, 1u << 3, 1u << 3, 0);
	}
	Watch add(std::function<void()> call) override
	{
		return gpio_->pin(3).watch([call](const sim::GpioPin &) { call(); });
	}
	void fire() override
	{
		std::uint32_t v = host_.ports.read(gp_io_sel, 4);
		host_.ports.write(gp_io_sel, 4, v ^ (1u << 3));
	}
	void gone() override { gpio_.reset(); }

private:
	static constexpr std::uint16_t gp_io_sel = 0x0504;
	sim::Host &host_;
	sim::LpcBridge bridge_;
	std::optional<sim::ChipsetGpio> gpio_;
};

// A serial wire: each character sent is one round.
class WireRig : public Rig {
public:
	explicit WireRig(sim::Host &host) : host_(host) { wire_.emplace(host.clock, host.trace, "uart", "tx"); }
	Watch add(std::function<void()> call) override
	{
		return wire_->listen([call](const sim::Character &) { call(); });
	}
	void fire() override { host_.clock.advance(wire_->send(0x55, sim::line_9600_8e1) - host_.clock.now()); }
	void gone() override { wire_.reset(); }

private:
	sim::Host &host_;
	std::optional<sim::SerialWire> wire_;
};

// A device on an I2C bus: each change of SDA's direction is one edge.
class BusRig : public Rig {
public:
	explicit BusRig(sim::Host &host) : bridge_(host, sim::Chipset::ich9r, 0x0501), gpio_(host, bridge_)
	{
		gpio_.set_group(0, 1u << 2 | 1u << 3, 1u << 2 | 1u << 3, 0);
		bus_.emplace(host, gpio_.pin(2), gpio_.pin(3));
	}
	Watch add(std::function<void()> call) override
	{
		devices_.push_back(std::make_unique<Device>(call));
		return bus_->attach(*devices_.back());
	}
	void fire() override
	{
		std::uint32_t io = gpio_.io_sel(0);
		gpio_.set_group(0, gpio_.use_sel(0), io ^ (1u << 3), 0);
	}
	void gone() override { bus_.reset(); }

private:
	struct Device : sim::I2cDevice {
		explicit Device(std::function<void()> c) : call(std::move(c)) {}
		void edge(sim::I2cEdge, sim::Nanos, bool, bool) override { call(); }
		std::function<void()> call;
	};
	sim::LpcBridge bridge_;
	sim::ChipsetGpio gpio_;
	std::vector<std::unique_ptr<Device>> devices_;
	std::optional<sim::I2cBus> bus_;
};

struct RigCase {
	const char *name;
	std::unique_ptr<Rig> (*make)(sim::Host &);
};

template <typename R> std::unique_ptr<Rig> make(sim::Host &host) { return std::make_unique<R>(host); }

class Watched : public testing_support::HostTest, public ::testing::WithParamInterface<RigCase> {
protected:
	void SetUp() override { rig = GetParam().make(host); }
	void TearDown() override
	{
		rig.reset();
		HostTest::TearDown();
	}
	std::unique_ptr<Rig> rig;
};

TEST_P(Watched, CalledWhileTheHandleIsKeptWhereverItMovesAndNeverAfter)
{
	int calls = 0;
	Watch w = rig->add([&] { ++calls; });
	rig->fire();
	EXPECT_EQ(calls, 1);

	Watch moved = std::move(w);
	EXPECT_FALSE(w.active());
	EXPECT_TRUE(moved.active());
	rig->fire();
	EXPECT_EQ(calls, 2) << "the moved handle holds the registration";

	moved.reset();
	EXPECT_FALSE(moved.active());
	rig->fire();
	EXPECT_EQ(calls, 2);
}

// One call unregisters itself and a later one: the round goes on without
// either, and the one registered after them is still called.
TEST_P(Watched, UnregisteredDuringARoundIsCalledNoMore)
{
	std::vector<char> order;
	Watch a, b, c;
	a = rig->add([&] {
		order.push_back('a');
		a.reset();
		b.reset();
	});
	b = rig->add([&] { order.push_back('b'); });
	c = rig->add([&] { order.push_back('c'); });
	rig->fire();
	rig->fire();
	EXPECT_EQ(order, (std::vector<char>{'a', 'c', 'c'}));
}

TEST_P(Watched, RegisteredDuringARoundIsFirstCalledInTheNext)
{
	int late = 0;
	Watch first, second;
	first = rig->add([&] {
		if (!second.active())
			second = rig->add([&] { ++late; });
	});
	rig->fire();
	EXPECT_EQ(late, 0);
	rig->fire();
	EXPECT_EQ(late, 1);
}

TEST_P(Watched, AHandleThatOutlivesItsModelGoesQuietly)
{
	int calls = 0;
	Watch w = rig->add([&] { ++calls; });
	rig->gone();
	EXPECT_FALSE(w.active());
	w.reset();
	EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Registrations, Watched,
			 ::testing::Values(RigCase{"pin watcher", make<PinRig>},
					   RigCase{"wire listener", make<WireRig>},
					   RigCase{"bus device", make<BusRig>}),
			 testing_support::ByName());

// A device that pulls SDA low and goes: the pull goes with its handle, and
// the line follows the master again from its next change.
TEST(BusDevice, ItsPullOnSdaGoesWithItsHandle)
{
	sim::Host host;
	sim::LpcBridge bridge(host, sim::Chipset::ich9r, 0x0501);
	sim::ChipsetGpio gpio(host, bridge);
	gpio.set_group(0, 1u << 2 | 1u << 3, 1u << 2 | 1u << 3, 0);
	sim::I2cBus bus(host, gpio.pin(2), gpio.pin(3));
	struct Quiet : sim::I2cDevice {
		void edge(sim::I2cEdge, sim::Nanos, bool, bool) override {}
	} device;
	Watch w = bus.attach(device);
	bus.pull_sda(&device, true);
	ASSERT_FALSE(bus.sda());

	w.reset();
	gpio.set_group(0, 1u << 2 | 1u << 3, 1u << 2, 0);           // SDA driven low by the master
	gpio.set_group(0, 1u << 2 | 1u << 3, 1u << 2 | 1u << 3, 0); // and released
	EXPECT_TRUE(bus.sda()) << "a device that has gone still holds SDA low";
}

} // namespace
