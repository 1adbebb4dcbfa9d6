// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/host/port_bus.h"

#include <algorithm>

namespace sim {

void PortBus::detach(PortDevice *dev)
{
	devices_.erase(std::remove(devices_.begin(), devices_.end(), dev), devices_.end());
	// The new generation outdates entries that still point to dev, so find() does not return it.
	decode_changed();
}

PortDevice *PortBus::decode(std::uint16_t port, int width)
{
	PortDevice *found = nullptr;
	for (PortDevice *dev : devices_)
		if (dev->claims(port, width)) {
			found = dev;
			break;
		}
	// Ports 256 apart share an entry: 0x2F8 and 0x3F8 both use 248. An unclaimed port is
	// remembered too, as null.
	Remembered &r = remembered_[port % remembered_.size()];
	r = {port | static_cast<std::uint32_t>(width) << 16, generation_, found};
	return found;
}

} // namespace sim
