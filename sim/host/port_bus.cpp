// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/host/port_bus.h"

#include <algorithm>

namespace sim {

void PortBus::detach(PortDevice *dev)
{
	devices_.erase(std::remove(devices_.begin(), devices_.end(), dev), devices_.end());
}

PortDevice *PortBus::find(std::uint16_t port, int width) const
{
	for (PortDevice *dev : devices_)
		if (dev->claims(port, width))
			return dev;
	return nullptr;
}

// The access happens at the current time, after everything due by then; the
// bus cycle itself then takes access_cost.
std::uint32_t PortBus::read(std::uint16_t port, int width)
{
	clock_.settle();
	PortDevice *dev = find(port, width);
	std::uint32_t value = dev ? dev->read(port, width) : (width == 1 ? 0xFFu : 0xFFFFFFFFu);
	++reads_;
	if (recording)
		log_.push_back({clock_.now(), port, static_cast<std::uint8_t>(width), Dir::in, value});
	clock_.advance(access_cost);
	return value;
}

void PortBus::write(std::uint16_t port, int width, std::uint32_t value)
{
	clock_.settle();
	++writes_;
	if (recording)
		log_.push_back({clock_.now(), port, static_cast<std::uint8_t>(width), Dir::out, value});
	if (PortDevice *dev = find(port, width))
		dev->write(port, width, value);
	clock_.advance(access_cost);
}

} // namespace sim
