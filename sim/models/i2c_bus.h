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
// stage of the pin, limited only by its drive strength.
//
// The bus also decodes what passes, as a logic analyser's protocol view does:
// START, STOP, and each byte with the ACK or NACK of its ninth clock.  With
// the host's trace on, SCL and SDA go there as "i2c"/"scl" and "i2c"/"sda"
// together with a note for each decoded item.
#pragma once

#include "sim/models/chipset_gpio.h"
#include "sim/host/clock.h"
#include "sim/models/trace.h"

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

// One clock pulse: SCL high from rise to fall, SDA as it was at the rise
// (where receivers sample it).
struct I2cClockPulse {
	Nanos rise;
	Nanos fall; // 0 while SCL is still high
	bool sda;
};

struct I2cBusEvent {
	enum class Kind : std::uint8_t { start, stop, byte };
	Kind kind;
	Nanos time;         // the START or STOP edge; for a byte, its ninth clock's rise
	std::uint8_t value; // byte only
	bool ack;           // byte only: SDA low at the ninth clock
	bool address;       // byte only: the first byte after a START
};

class I2cBus {
public:
	I2cBus(Machine &machine, GpioPin &scl, GpioPin &sda);
	I2cBus(const I2cBus &) = delete;
	I2cBus &operator=(const I2cBus &) = delete;

	void attach(I2cDevice *dev) { devices_.push_back(dev); }
	// A device that goes before the bus takes itself off it.
	void detach(const I2cDevice *dev);

	// A device pulls SDA low (true) or lets go of it (false).
	void pull_sda(const I2cDevice *dev, bool low);

	bool scl() const { return scl_; }
	bool sda() const { return sda_; }
	// The master's side of SDA: driven (its pin an output) and at which level.
	bool master_drives_sda() const { return sda_pin_.is_output(); }
	// The master has left the bus idle: SCL driven high, SDA released, both high.
	bool idle() const;

	const std::vector<I2cContention> &contentions() const { return contentions_; }
	const std::vector<I2cClockPulse> &clocks() const { return clocks_; }
	const std::vector<I2cBusEvent> &events() const { return events_; }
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
	void decode(I2cEdge e, Nanos t, bool sda);
	void track_contention(Nanos t);

	Machine &machine_;
	GpioPin &scl_pin_;
	GpioPin &sda_pin_;
	PinWatch scl_watch_, sda_watch_;
	std::vector<I2cDevice *> devices_;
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

	// Protocol decoder.
	bool in_frame_ = false;
	bool first_byte_ = false;
	int bit_count_ = 0;
	std::uint8_t shift_ = 0;

	std::vector<I2cContention> contentions_;
	std::vector<I2cClockPulse> clocks_;
	std::vector<I2cBusEvent> events_;
	Trace::SignalId trace_scl_;
	Trace::SignalId trace_sda_;
};

} // namespace sim
