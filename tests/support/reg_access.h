// SPDX-License-Identifier: MIT OR GPL-2.0
// One access to a device's register, by its offset from the device's base,
// as tests compare the port log against what they expect: the GPIO block's
// 32-bit registers and the UART's 8-bit ones alike.
#pragma once

#include "sim/host/port_bus.h"

#include <cstdint>
#include <ostream>

namespace testing_support {

struct RegAccess {
	sim::Dir dir;
	int offset;
	std::uint32_t value;
	bool operator==(const RegAccess &) const = default;
};

inline void PrintTo(const RegAccess &a, std::ostream *os)
{
	*os << (a.dir == sim::Dir::in ? "in  +0x" : "out +0x") << std::hex << a.offset << " = 0x" << a.value
	    << std::dec;
}

} // namespace testing_support
