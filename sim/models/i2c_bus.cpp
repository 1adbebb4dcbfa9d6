// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/models/i2c_bus.h"

#include "sim/host/machine.h"

#include <algorithm>

namespace sim {

I2cBus::I2cBus(Machine &machine, GpioPin &scl, GpioPin &sda) : machine_(machine), scl_pin_(scl), sda_pin_(sda)
{
	scl_ = resolve_scl();
	sda_ = resolve_sda();
	scl_pin_.set_external(scl_);
	sda_pin_.set_external(sda_);
	trace_scl_ = machine_.trace.signal("i2c", "scl", 1, scl_);
	trace_sda_ = machine_.trace.signal("i2c", "sda", 1, sda_);
	trace_contention_ = machine_.trace.signal("i2c", "contention", 1, 0);
	scl_watch_ = scl_pin_.watch<&I2cBus::scl_changed>(this);
	sda_watch_ = sda_pin_.watch<&I2cBus::sda_changed>(this);
	devices_.on_remove(&I2cBus::drop_pull, this);
}

Watch I2cBus::attach(I2cDevice &dev) { return devices_.add<&I2cDevice::edge>(&dev); }

// A device that goes lets go of SDA with it; the line is resolved again at
// the next change.
void I2cBus::drop_pull(void *bus, void *dev)
{
	std::erase_if(static_cast<I2cBus *>(bus)->pulls_, [dev](const Pull &p) { return p.dev == dev; });
}

bool I2cBus::resolve_scl() const { return scl_pin_.pulled_up_level(); }

bool I2cBus::device_pulls_sda() const
{
	return std::any_of(pulls_.begin(), pulls_.end(), [](const Pull &p) { return p.low; });
}

bool I2cBus::resolve_sda() const
{
	if (device_pulls_sda())
		return false;
	return sda_pin_.pulled_up_level();
}

bool I2cBus::idle() const
{
	return scl_pin_.is_output() && scl_pin_.driven_level() && sda_pin_.is_gpio() && sda_pin_.is_input() && scl_ &&
	       sda_;
}

void I2cBus::pull_sda(const I2cDevice *dev, bool low)
{
	auto it = std::find_if(pulls_.begin(), pulls_.end(), [dev](const Pull &p) { return p.dev == dev; });
	if (it == pulls_.end())
		pulls_.push_back({dev, low});
	else
		it->low = low;
	update_sda();
	report();
}

void I2cBus::track_contention(Nanos t)
{
	bool fighting = sda_pin_.is_output() && sda_pin_.driven_level() && device_pulls_sda();
	if (fighting && !contention_since_) {
		contention_since_ = t;
		contentions_.push_back({t, 0});
		machine_.trace.set(trace_contention_, t, 1);
	} else if (!fighting && contention_since_) {
		contentions_.back().length = t - *contention_since_;
		contention_since_.reset();
		machine_.trace.set(trace_contention_, t, 0);
	}
}

// SCL depends on its pin alone, SDA on its pin and the devices' pulls: a
// change of one pin or pull can only move its own line.
void I2cBus::scl_changed(const GpioPin &)
{
	update_scl();
	report();
}

void I2cBus::sda_changed(const GpioPin &)
{
	update_sda();
	report();
}

void I2cBus::update_scl()
{
	const bool scl = resolve_scl();
	scl_pin_.set_external(scl);
	if (scl != scl_) {
		scl_ = scl;
		machine_.trace.set(trace_scl_, machine_.clock.now(), scl_);
		pending_.push_back({scl_ ? I2cEdge::scl_rise : I2cEdge::scl_fall, scl_, sda_});
	}
}

void I2cBus::update_sda()
{
	const Nanos t = machine_.clock.now();
	track_contention(t);
	const bool sda = resolve_sda();
	sda_pin_.set_external(sda);
	if (sda != sda_) {
		sda_ = sda;
		machine_.trace.set(trace_sda_, t, sda_);
		if (scl_)
			pending_.push_back({sda_ ? I2cEdge::stop : I2cEdge::start, scl_, sda_});
		else
			pending_.push_back({sda_ ? I2cEdge::sda_rise : I2cEdge::sda_fall, scl_, sda_});
	}
}

// A device that answers an edge by pulling or releasing SDA makes a new edge
// inside this loop; it waits its turn behind the edges already found.
void I2cBus::report()
{
	if (dispatching_)
		return;
	dispatching_ = true;
	while (!pending_.empty()) {
		Edge edge = pending_.front();
		pending_.pop_front();
		devices_.notify(edge.e, machine_.clock.now(), edge.scl, edge.sda);
	}
	dispatching_ = false;
}

void I2cBus::clear_capture()
{
	contentions_.clear();
	if (contention_since_)
		contentions_.push_back({*contention_since_, 0});
}

} // namespace sim
