// SPDX-License-Identifier: MIT OR GPL-2.0
// A protocol decoder on the I2C bus, as a logic analyser's protocol view:
// START, STOP, and each byte with the ACK or NACK of its ninth clock, and
// every clock pulse with the SDA level it clocked.  It sits beside the bus,
// like the bus analyser, and sees every edge whatever device is attached.
// With the host's trace on, each decoded item goes there as a note from
// "i2c".
#pragma once

#include "sim/host/clock.h"
#include "sim/models/i2c_bus.h"
#include "sim/models/watch.h"

#include <cstdint>
#include <vector>

namespace sim {

class Machine;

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

class I2cDecoder : public I2cDevice {
public:
	// Attach it before the devices: it then sees each edge before they answer it.
	I2cDecoder(Machine &machine, I2cBus &bus);
	I2cDecoder(const I2cDecoder &) = delete;
	I2cDecoder &operator=(const I2cDecoder &) = delete;

	const std::vector<I2cClockPulse> &clocks() const { return clocks_; }
	const std::vector<I2cBusEvent> &events() const { return events_; }
	void clear();

	// Whether a contention on the bus (I2cBus::contentions) was an ACK
	// handover: the master still drove the last bit of a byte, a 1, after
	// SCL fell, the addressed device pulled SDA low for its ACK, and the
	// master let go before the ACK clock rose.  A master that turns SDA
	// around only after the eighth falling edge makes exactly that, and
	// whoever reads the bus sees nothing wrong; any other contention, and
	// one that still lasts, is not.
	bool ack_handover(const I2cContention &c) const;

	void edge(I2cEdge e, Nanos t, bool scl, bool sda) override;

private:
	Machine &machine_;
	bool in_frame_ = false;
	bool first_byte_ = false;
	int bit_count_ = 0;
	std::uint8_t shift_ = 0;
	std::vector<I2cClockPulse> clocks_;
	std::vector<I2cBusEvent> events_;
	Watch attached_;
};

} // namespace sim
