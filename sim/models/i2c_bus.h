// SPDX-License-Identifier: MIT OR GPL-2.0
// A two-wire I2C bus hung on two chipset GPIO pins, with its pull-ups.
//
// The chipset is the master: a pin that is a GPIO output drives its level,
// high or low; any other pin is released.  Devices on the bus can only pull
// SDA low (open drain) and never touch SCL, since the controller does not
// stretch the clock.  A released line is pulled high; wherever one side pulls
// low, the line is low.  The resolved levels go back to the pins, so that an
// input pin reads what is on the wire.
//
// Two sides driving SDA to different levels at once (the master actively
// high while a device pulls low) is contention; it is recorded with its start
// and length.  On a real board it is a short circuit through the output
// stage of the pin, limited only by its drive strength.  The decoder tells
// the one kind that a master turning SDA around after the eighth falling
// edge makes, the ACK handover (I2cDecoder::ack_handover).
//
// With the host's trace on, SCL and SDA go there as "i2c"/"scl" and
// "i2c"/"sda", and each contention as "i2c"/"contention", high while it
// lasts.  What passes is decoded beside the bus (i2c_decoder.h), and its
// timing checked there too (i2c_analyser.h).
#pragma once

#include "sim/host/clock.h"
#include "sim/models/chipset_gpio.h"
#include "sim/models/trace.h"
#include "sim/models/watch.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace sim {

class Machine;

// What a device on the bus sees.  Every change of a resolved line is one
// edge; an SDA edge while SCL is high is a START (falling) or a STOP (rising).
enum class I2cEdge : std::uint8_t { scl_rise, scl_fall, sda_rise, sda_fall, start, stop };

class I2cDevice {
public:
	virtual ~I2cDevice() = default;
	// Called at the current virtual time, in the order the edges happened,
	// with the levels after the edge.
	virtual void edge(I2cEdge e, Nanos t, bool scl, bool sda) = 0;
};

struct I2cContention {
	Nanos start;
	Nanos length; // 0 while it lasts
};

class I2cBus {
public:
	I2cBus(Machine &machine, GpioPin &scl, GpioPin &sda);
	I2cBus(const I2cBus &) = delete;
	I2cBus &operator=(const I2cBus &) = delete;

	// The device hears of every edge, after those attached before it, for
	// as long as the handle is kept; its pull on SDA goes with the handle.
	[[nodiscard]] Watch attach(I2cDevice &dev);

	// A device pulls SDA low (true) or lets go of it (false).
	void pull_sda(const I2cDevice *dev, bool low);

	bool scl() const { return scl_; }
	bool sda() const { return sda_; }
	// The master's side of SDA: driven (its pin an output) and at which level.
	bool master_drives_sda() const { return sda_pin_.is_output(); }
	// The master has left the bus idle: SCL driven high, SDA released, both high.
	bool idle() const;

	const std::vector<I2cContention> &contentions() const { return contentions_; }
	// Forgets the contentions that are over.
	void clear_capture();

private:
	struct Pull {
		const I2cDevice *dev;
		bool low;
	};

	bool resolve_scl() const;
	bool resolve_sda() const;
	bool device_pulls_sda() const;
	// A pin moved: its line is recomputed and its edges reported.
	void scl_changed(const GpioPin &);
	void sda_changed(const GpioPin &);
	// Recompute one line from every side's drive and queue its edge.
	void update_scl();
	void update_sda();
	void report();
	void track_contention(Nanos t);
	static void drop_pull(void *bus, void *dev);

	Machine &machine_;
	GpioPin &scl_pin_;
	GpioPin &sda_pin_;
	Watch scl_watch_, sda_watch_;
	WatchList<I2cEdge, Nanos, bool, bool> devices_;
	std::vector<Pull> pulls_;

	// Primary state is the pins and pulls_; these are derived in update_scl()
	// and update_sda().
	bool scl_ = true;
	bool sda_ = true;
	std::optional<Nanos> contention_since_;

	// Edges found while other edges are being reported wait here, so that
	// every device sees all edges in the order they happened.
	struct Edge {
		I2cEdge e;
		bool scl, sda;
	};
	std::deque<Edge> pending_;
	bool dispatching_ = false;

	std::vector<I2cContention> contentions_;
	Trace::SignalId trace_scl_;
	Trace::SignalId trace_sda_;
	Trace::SignalId trace_contention_;
};

} // namespace sim
