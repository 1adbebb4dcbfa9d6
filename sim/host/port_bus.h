// SPDX-License-Identifier: MIT OR GPL-2.0
// x86 I/O port space of the simulated host.
//
// Every inb/outb/inl/outl of the module comes here: it is recorded (time,
// port, width, value, direction), costs a settable time on the clock, and
// goes to the first device that claims the port.  A port nobody claims reads
// as all ones and ignores writes, as on a PC.
//
// Which device claims a port is remembered per port and width.  A device's
// claims() may depend on the port, the width and PCI configuration space
// (a BAR, GPIOBASE) only: the memory is forgotten whenever a device is
// attached or detached and at every PCI configuration write.  A device whose
// decode moves for any other reason calls decode_changed().
#pragma once

#include "sim/host/clock.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

enum class Dir : std::uint8_t { in, out };

struct PortAccess {
	Nanos time;
	std::uint16_t port;
	std::uint8_t width; // bytes: 1, 2 or 4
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

	void attach(PortDevice *dev)
	{
		devices_.push_back(dev);
		decode_changed();
	}
	void detach(PortDevice *dev);
	// Forgets which device claims which port.
	void decode_changed() { ++generation_; }

	// The access happens at the current time, after everything due by then;
	// the bus cycle itself then takes access_cost.
	std::uint32_t read(std::uint16_t port, int width)
	{
		clock_.settle();
		PortDevice *dev = find(port, width);
		std::uint32_t value =
			dev ? dev->read(port, width) : (width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1);
		++reads_;
		if (recording)
			log_.push_back({clock_.now(), port, static_cast<std::uint8_t>(width), Dir::in, value});
		clock_.advance(access_cost);
		return value;
	}
	void write(std::uint16_t port, int width, std::uint32_t value)
	{
		clock_.settle();
		++writes_;
		if (recording)
			log_.push_back({clock_.now(), port, static_cast<std::uint8_t>(width), Dir::out, value});
		if (PortDevice *dev = find(port, width))
			dev->write(port, width, value);
		clock_.advance(access_cost);
	}

	// Time one access takes; 1 us by default.
	Nanos access_cost = us(1);
	// Whether accesses are kept in log().
	bool recording = true;

	const std::vector<PortAccess> &log() const { return log_; }
	void clear_log() { log_.clear(); }
	std::uint64_t reads() const { return reads_; }
	std::uint64_t writes() const { return writes_; }

private:
	// The device that claims port at width, from the memory when it is
	// current for this port.
	PortDevice *find(std::uint16_t port, int width)
	{
		Remembered &r = remembered_[port % remembered_.size()];
		const std::uint32_t key = port | static_cast<std::uint32_t>(width) << 16;
		if (r.key == key && r.generation == generation_)
			return r.dev;
		return decode(port, width);
	}
	PortDevice *decode(std::uint16_t port, int width);

	struct Remembered {
		std::uint32_t key = 0; // port | width << 16
		std::uint32_t generation = 0;
		PortDevice *dev = nullptr;
	};

	Clock &clock_;
	std::vector<PortDevice *> devices_;
	// Direct-mapped by the port's low bits: a board's few register blocks
	// fall on different entries.
	std::array<Remembered, 256> remembered_{};
	std::uint32_t generation_ = 1;
	std::vector<PortAccess> log_;
	std::uint64_t reads_ = 0;
	std::uint64_t writes_ = 0;
};

} // namespace sim
