// SPDX-License-Identifier: MIT OR GPL-2.0
// PCI devices with configuration space, as the kernel's PCI lookup sees them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class PciBus;

class PciDevice {
public:
	PciDevice(std::uint16_t vendor, std::uint16_t device, std::uint8_t bus, std::uint8_t devfn)
	    : vendor(vendor), device(device), bus(bus), devfn(devfn)
	{
		config_.fill(0);
		config_[0] = vendor | (static_cast<std::uint32_t>(device) << 16);
	}
	virtual ~PciDevice() = default;

	const std::uint16_t vendor;
	const std::uint16_t device;
	const std::uint8_t bus;
	const std::uint8_t devfn;

	virtual std::uint32_t read_config(int where) const { return config_[(where & 0xFF) / 4]; }
	// A write to configuration space, as firmware or a driver makes it: the
	// bus hears of it (a BAR or GPIOBASE moves a decode).
	void set_config(int where, std::uint32_t value);

	// References handed out by the lookup and not yet given back.
	int refs = 0;

	// Fault mode: every configuration read fails, as on a device that has
	// gone or a bus that does not answer; the kernel then reports an error
	// and hands back all ones.
	bool config_reads_fail = false;

private:
	friend class PciBus;
	std::array<std::uint32_t, 64> config_;
	PciBus *bus_ = nullptr;
};

struct PciLookup {
	std::uint16_t vendor;
	std::uint16_t device;
	bool found;
};

struct PciConfigRead {
	const PciDevice *dev;
	int where;
	std::uint32_t value;
	int status;
};

class PciBus {
public:
	void add(PciDevice *dev);
	void remove(PciDevice *dev);

	// Called after every configuration write to a device on the bus, and
	// when a device comes or goes.
	void on_config_change(void (*fn)(void *), void *arg)
	{
		config_changed_ = fn;
		config_changed_arg_ = arg;
	}
	void config_changed()
	{
		if (config_changed_)
			config_changed_(config_changed_arg_);
	}

	// The first device matching vendor:device that comes after from in the
	// bus order (from the start when from is null); takes a reference.
	PciDevice *get_device(std::uint16_t vendor, std::uint16_t device, PciDevice *from);
	// The kernel's status (0, or PCIBIOS_DEVICE_NOT_FOUND with all ones in
	// value when the device's reads fail) and the value read.
	static constexpr int pcibios_device_not_found = 0x86;
	int read_config(PciDevice *dev, int where, std::uint32_t &value);
	void put(PciDevice *dev);

	const std::vector<PciLookup> &lookups() const { return lookups_; }
	const std::vector<PciConfigRead> &config_reads() const { return config_reads_; }
	// References still held by anyone, over all devices.
	int refs_held() const;
	// Puts that found no reference to give back.
	int bad_puts() const { return bad_puts_; }

private:
	std::vector<PciDevice *> devices_;
	std::vector<PciLookup> lookups_;
	std::vector<PciConfigRead> config_reads_;
	int bad_puts_ = 0;
	void (*config_changed_)(void *) = nullptr;
	void *config_changed_arg_ = nullptr;
};

inline void PciDevice::set_config(int where, std::uint32_t value)
{
	config_[(where & 0xFF) / 4] = value;
	if (bus_)
		bus_->config_changed();
}

} // namespace sim
