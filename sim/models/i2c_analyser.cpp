// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/models/i2c_analyser.h"

#include "sim/host/machine.h"

namespace sim {

I2cAnalyser::I2cAnalyser(Machine &, I2cBus &bus, ChipsetGpio &gpio, int sda) : bus_(bus)
{
	attached_ = bus_.attach(*this);
	samples_ = gpio.watch_samples(sda, [this](const GpioPin &pin) { sampled(pin); });
}

void I2cAnalyser::check(Nanos t, const char *rule, std::optional<Nanos> since, Nanos minimum)
{
	if (since && t - *since < minimum)
		violations_.push_back({t, rule, t - *since, minimum});
}

// Nothing moves SCL between a sample and the next GPIO access, where the
// block reports it: the line as it is now is the line at the sample.
void I2cAnalyser::sampled(const GpioPin &pin)
{
	if (bus_.scl())
		return;
	Nanos t = pin.sampled_at();
	violations_.push_back({t, sample_while_scl_low, last_fall_ && t >= *last_fall_ ? t - *last_fall_ : 0, 0});
}

void I2cAnalyser::edge(I2cEdge e, Nanos t, bool, bool)
{
	switch (e) {
	case I2cEdge::scl_rise:
		check(t, "tLOW", last_fall_, timing.scl_low);
		if (last_fall_ && t - *last_fall_ > longest_low_) {
			longest_low_ = t - *last_fall_;
			longest_low_at_ = *last_fall_;
		}
		if (last_data_change_ && last_fall_ && *last_data_change_ >= *last_fall_)
			check(t, "tSU;DAT", last_data_change_, timing.data_setup);
		last_rise_ = t;
		return;
	case I2cEdge::scl_fall:
		check(t, "tHIGH", last_rise_, timing.scl_high);
		// The first falling edge after a START ends its hold time.
		if (last_start_ && (!last_rise_ || *last_start_ >= *last_rise_))
			check(t, "tHD;STA", last_start_, timing.start_hold);
		last_fall_ = t;
		return;
	case I2cEdge::sda_rise:
	case I2cEdge::sda_fall: last_data_change_ = t; return;
	case I2cEdge::start:
		check(t, "tSU;STA", last_rise_, timing.start_setup);
		if (last_stop_ && (!last_start_ || *last_stop_ > *last_start_))
			check(t, "tBUF", last_stop_, timing.bus_free);
		last_start_ = t;
		return;
	case I2cEdge::stop:
		check(t, "tSU;STO", last_rise_, timing.stop_setup);
		last_stop_ = t;
		return;
	}
}

} // namespace sim
