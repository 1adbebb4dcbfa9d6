// SPDX-License-Identifier: MIT OR GPL-2.0
// x86 I/O port space of the simulated host.
//
// Every inb/outb/inl/outl of the module comes here: it is recorded (time,
// port, width, value, direction), costs a settable time on the clock, and
// goes to the first device that claims the port.  A port nobody claims reads
// as all ones and ignores writes, as on a PC.
#pragma once

#include "sim/host/clock.h"

#include <cstdint>
#include <vector>

namespace sim {

enum class Dir : std::uint8_t { in, out };

struct PortAccess {
	Nanos time;
	std::uint16_t port;
	std::uint8_t width; // bytes: 1 or 4
	Dir dir;
	std::uint32_t value;
};

class PortDevice {
public:
	virtual ~PortDevice() = default;
	virtual bool claims(std::uint16_t port, int width) const = 0;
	virtual std::uint32_t read(std::uint16_t port, int width) = 0;
	virtual void write(std::uint16_t port, int width, std::uint32_t value) = 0;
};

class PortBus {
public:
	explicit PortBus(Clock &clock) : clock_(clock) {}

	void attach(PortDevice *dev) { devices_.push_back(dev); }
	void detach(PortDevice *dev);

	std::uint32_t read(std::uint16_t port, int width);
	void write(std::uint16_t port, int width, std::uint32_t value);

	// Time one access takes; 1 us by default.
	Nanos access_cost = us(1);
	// Whether accesses are kept in log().
	bool recording = true;

	const std::vector<PortAccess> &log() const { return log_; }
	void clear_log() { log_.clear(); }
	std::uint64_t reads() const { return reads_; }
	std::uint64_t writes() const { return writes_; }

private:
	PortDevice *find(std::uint16_t port, int width) const;

	Clock &clock_;
	std::vector<PortDevice *> devices_;
	std::vector<PortAccess> log_;
	std::uint64_t reads_ = 0;
	std::uint64_t writes_ = 0;
};

} // namespace sim
