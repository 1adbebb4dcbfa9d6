// SPDX-License-Identifier: MIT OR GPL-2.0
// What the device models hang on: a clock, the I/O port bus, PCI
// configuration space and the trace of the board's lines.
//
// The simulated host is one (it adds the kernel around it, and its clock is
// virtual time alone); the board server is another, whose clock follows the
// host's monotonic time while qemu's accesses arrive over vfio-user.  A model
// takes a Machine and nothing of either host, so both run the same code.
#pragma once

#include "sim/host/clock.h"
#include "sim/host/pci.h"
#include "sim/host/port_bus.h"
#include "sim/models/trace.h"

namespace sim {

class Machine {
public:
	Machine()
	{
		// A BAR or GPIOBASE that moves moves a decode on the port bus.
		pci.on_config_change([](void *p) { static_cast<PortBus *>(p)->decode_changed(); }, &ports);
	}
	Machine(const Machine &) = delete;
	Machine &operator=(const Machine &) = delete;

	Clock clock;
	PortBus ports{clock};
	PciBus pci;
	Trace trace;
};

} // namespace sim
