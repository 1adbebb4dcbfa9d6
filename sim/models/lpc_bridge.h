// SPDX-License-Identifier: MIT OR GPL-2.0
// The chipset's LPC bridge (PCI device 31, function 0), as far as the module
// reads it: its GPIOBASE register, which says where the GPIO block decodes.
//
// The two chipsets differ in data alone: the bridge's device ID, where
// GPIOBASE sits in its configuration space, and the GPIO block's groups and
// lines, one descriptor each.
#pragma once

#include "sim/host/pci.h"
#include "sim/models/fault_mode.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class Machine;

enum class Chipset { esb6300, ich9r };

struct GpioChipsetInfo {
	Chipset chipset;
	std::uint16_t bridge_device; // PCI device ID of the LPC bridge (vendor 8086)
	int gpiobase_offset;         // GPIOBASE in the bridge's configuration space
	int groups;                  // register groups modelled
	struct Group {
		int use_sel, io_sel, lvl; // offsets from the base
	};
	std::array<Group, 2> group;
	std::array<std::uint32_t, 2> lines; // the lines the chipset has, by group
	const char *name;
};

const GpioChipsetInfo &chipset_info(Chipset c);

// The LPC bridge: its GPIOBASE register is all the module reads of it.
// Final, so that the GPIO block's address decode, which reads GPIOBASE at
// every port access, needs no virtual call.
class LpcBridge final : public PciDevice {
public:
	LpcBridge(Machine &machine, Chipset c, std::uint32_t gpiobase);
	~LpcBridge() override;
	// Its fault modes: config-read-fails (every configuration read fails).
	static const std::vector<FaultMode<LpcBridge>> &fault_modes();
	// As firmware writes it: only bits 15:6 take the value.
	void set_gpiobase(std::uint32_t value) { set_config(info.gpiobase_offset, (value & 0xFFC0) | 1); }
	std::uint32_t gpiobase() const { return read_config(info.gpiobase_offset); }
	// Where the GPIO block decodes: GPIOBASE bits 15:6.
	std::uint16_t decoded_base() const { return static_cast<std::uint16_t>(gpiobase() & 0xFFC0); }

	const GpioChipsetInfo &info;

private:
	Machine &machine_;
};

} // namespace sim
