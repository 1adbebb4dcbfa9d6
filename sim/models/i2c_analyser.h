// SPDX-License-Identifier: MIT OR GPL-2.0
// A bus analyser on the I2C bus: it sits beside the bus, not in any device,
// so that it checks every transaction whatever is attached and whatever
// fault mode a device is in.
//
// It checks the bus timing against the standard-mode (100 kHz) minimums at
// every edge, and it flags a master that samples SDA while SCL is low: the
// slave may be changing SDA then (it does so a hold time after SCL falls),
// so a master must sample while SCL is high.  The master's samples are its
// reads of the SDA pin's level as a GPIO input, which the chipset's GPIO
// block reports.  Each violation is recorded.  It also keeps the longest
// low phase of SCL, which nothing but a device's timeout bounds: a master
// that gives up the CPU with SCL low stretches it.
#pragma once

#include "sim/host/clock.h"
#include "sim/models/chipset_gpio.h"
#include "sim/models/i2c_bus.h"

#include <optional>
#include <vector>

namespace sim {

// Standard-mode minimums, in nanoseconds.
struct I2cTiming {
	Nanos scl_high = us(4) /* tHIGH */;
	Nanos scl_low = ns(4700) /* tLOW */;
	Nanos data_setup = ns(250) /* tSU;DAT */;
	Nanos start_hold = us(4) /* tHD;STA */;
	Nanos start_setup = ns(4700) /* tSU;STA */;
	Nanos stop_setup = us(4) /* tSU;STO */;
	Nanos bus_free = ns(4700) /* tBUF */;
	// tHD;DAT is 0: SDA may change at the falling edge itself.  Any SDA
	// change while SCL is high is a START or a STOP, so it cannot be broken.
};

struct I2cTimingViolation {
	Nanos time;
	// "tHIGH", "tLOW", "tSU;DAT", "tHD;STA", "tSU;STA", "tSU;STO", "tBUF", or
	// "sample;SCL low" (actual: how long SCL had been low; minimum 0)
	const char *rule;
	Nanos actual;
	Nanos minimum;
};

class I2cAnalyser : public I2cDevice {
public:
	static constexpr const char *sample_while_scl_low = "sample;SCL low";

	// sda: the pin of gpio that the master's SDA is on.
	I2cAnalyser(Machine &machine, I2cBus &bus, ChipsetGpio &gpio, int sda);
	I2cAnalyser(const I2cAnalyser &) = delete;
	I2cAnalyser &operator=(const I2cAnalyser &) = delete;

	I2cTiming timing;

	const std::vector<I2cTimingViolation> &violations() const { return violations_; }
	// The longest low phase of SCL since the last clear(), from a falling
	// edge to the next rising one, and when it began.
	Nanos longest_scl_low() const { return longest_low_; }
	Nanos longest_scl_low_at() const { return longest_low_at_; }
	void clear()
	{
		violations_.clear();
		longest_low_ = 0;
		longest_low_at_ = 0;
	}

	void edge(I2cEdge e, Nanos t, bool scl, bool sda) override;

private:
	void check(Nanos t, const char *rule, std::optional<Nanos> since, Nanos minimum);
	void sampled(const GpioPin &pin);

	I2cBus &bus_;
	Watch attached_, samples_;
	std::optional<Nanos> last_rise_, last_fall_, last_data_change_, last_start_, last_stop_;
	std::vector<I2cTimingViolation> violations_;
	Nanos longest_low_ = 0, longest_low_at_ = 0;
};

} // namespace sim
