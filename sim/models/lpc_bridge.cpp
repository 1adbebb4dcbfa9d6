// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/models/lpc_bridge.h"

#include "sim/host/machine.h"

namespace sim {

namespace {

// Both chipsets lay out the two groups' registers alike.
constexpr std::array<GpioChipsetInfo::Group, 2> lpc_gpio_groups = {{
	{.use_sel = 0x00, .io_sel = 0x04, .lvl = 0x0C},
	{.use_sel = 0x30, .io_sel = 0x34, .lvl = 0x38},
}};

// One row a chipset, in the order of the Chipset enumerators.
const GpioChipsetInfo chipsets[] = {
	{
		.chipset = Chipset::esb6300,
		.bridge_device = 0x25A1,
		.gpiobase_offset = 0x58,
		.groups = 2,
		.group = lpc_gpio_groups,
		// GPIO 0-8, 11-13, 16-21, 23-25, 27, 28, 32-43, 56 and 57
		.lines = {0x1BBF39FF, 0x03000FFF},
		.name = "6300ESB",
	},
	{
		.chipset = Chipset::ich9r,
		.bridge_device = 0x2916,
		.gpiobase_offset = 0x48,
		.groups = 2,
		.group = lpc_gpio_groups,
		// GPIO 0-60
		.lines = {0xFFFFFFFF, 0x1FFFFFFF},
		.name = "ICH9R",
	},
};

} // namespace

const GpioChipsetInfo &chipset_info(Chipset c) { return chipsets[static_cast<int>(c)]; }

LpcBridge::LpcBridge(Machine &machine, Chipset c, std::uint32_t gpiobase)
    : PciDevice(0x8086, chipset_info(c).bridge_device, 0, 0xF8 /* device 31, function 0 */), info(chipset_info(c)),
      machine_(machine)
{
	set_gpiobase(gpiobase);
	machine_.pci.add(this);
}

LpcBridge::~LpcBridge() { machine_.pci.remove(this); }

const std::vector<FaultMode<LpcBridge>> &LpcBridge::fault_modes()
{
	static const std::vector<FaultMode<LpcBridge>> table = {
		{{"config-read-fails", {}, "the bridge's configuration reads fail (GPIOBASE reads all ones)"},
		 [](LpcBridge &b, const FaultValues &) { b.config_reads_fail = true; }},
	};
	return table;
}

} // namespace sim
