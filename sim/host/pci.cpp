// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/host/pci.h"

#include <algorithm>

namespace sim {

void PciBus::add(PciDevice *dev)
{
	devices_.push_back(dev);
	dev->bus_ = this;
	config_changed();
}

void PciBus::remove(PciDevice *dev)
{
	devices_.erase(std::remove(devices_.begin(), devices_.end(), dev), devices_.end());
	// A device since added to another bus keeps that bus.
	if (dev->bus_ == this)
		dev->bus_ = nullptr;
	config_changed();
}

PciDevice *PciBus::get_device(std::uint16_t vendor, std::uint16_t device, PciDevice *from)
{
	auto it = devices_.begin();
	if (from) {
		it = std::find(devices_.begin(), devices_.end(), from);
		// The search resumes just past from; if from is not on this bus, nothing is left to search
		// and the lookup fails.
		if (it != devices_.end())
			++it;
		put(from); // the kernel's lookup drops the reference on from
	}
	for (; it != devices_.end(); ++it) {
		if ((*it)->vendor == vendor && (*it)->device == device) {
			++(*it)->refs;
			lookups_.push_back({vendor, device, true});
			return *it;
		}
	}
	lookups_.push_back({vendor, device, false});
	return nullptr;
}

int PciBus::read_config(PciDevice *dev, int where, std::uint32_t &value)
{
	int status = 0;
	if (dev->config_reads_fail) {
		// The device's own read_config() is not called, and the failed read is still recorded
		// below.
		value = 0xFFFFFFFF;
		status = pcibios_device_not_found;
	} else {
		value = dev->read_config(where);
	}
	config_reads_.push_back({dev, where, value, status});
	return status;
}

void PciBus::put(PciDevice *dev)
{
	if (!dev)
		return;
	// The count stops at zero: after one lookup, two puts leave refs at 0 and bad_puts_ one
	// higher.
	if (dev->refs > 0)
		--dev->refs;
	else
		++bad_puts_;
}

int PciBus::refs_held() const
{
	int n = 0;
	for (const PciDevice *dev : devices_)
		n += dev->refs;
	return n;
}

} // namespace sim
