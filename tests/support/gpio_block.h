// SPDX-License-Identifier: MIT OR GPL-2.0
// A chipset GPIO block for tests: the LPC bridge and the block behind it, set
// up per test after the module has loaded, and the register accesses that the
// module made inside the block, read off the port bus.
#pragma once

#include "module_fixture.h"
#include "reg_access.h"

#include "sim/models/chipset_gpio.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

namespace testing_support {

inline RegAccess in(int offset, std::uint32_t value) { return {sim::Dir::in, offset, value}; }
inline RegAccess out(int offset, std::uint32_t value) { return {sim::Dir::out, offset, value}; }

// The three registers of one group, as the module reads them.
struct GroupRegs {
	std::uint32_t use_sel, io_sel, lvl;
};

// A line's own state, laid over a group's background registers.
struct Line {
	bool gpio;   // selected for GPIO use
	bool input;  // GP_IO_SEL set
	bool driven; // GP_LVL latch: what the pin drives as an output
	bool pin;    // what the world puts on the pin while the chipset does not drive it
};

inline std::uint32_t with_bit(std::uint32_t v, int bit, bool set) { return set ? v | (1u << bit) : v & ~(1u << bit); }

class GpioBlockTest : public HostTest {
protected:
	std::optional<sim::LpcBridge> bridge;
	std::optional<sim::ChipsetGpio> gpio; // after bridge: it goes first

	void add_block(sim::Chipset c, std::uint32_t gpiobase)
	{
		bridge.emplace(host, c, gpiobase);
		gpio.emplace(host, *bridge);
	}

	std::uint16_t base() const { return bridge->decoded_base(); }

	// Sets a group as the firmware might have left it.  Every pin the chipset
	// does not drive sees its GP_LVL bit, so that GP_LVL reads back as lvl.
	void set_group(int group, const GroupRegs &r)
	{
		gpio->set_group(group, r.use_sel, r.io_sel, r.lvl);
		for (int bit = 0; bit < 32; ++bit)
			gpio->pin(group * 32 + bit).set_external((r.lvl >> bit) & 1);
	}

	// Lays a line's state over its group, whose other lines keep r.
	void set_line(int n, GroupRegs r, const Line &l)
	{
		int bit = n % 32;
		r.use_sel = with_bit(r.use_sel, bit, l.gpio);
		r.io_sel = with_bit(r.io_sel, bit, l.input);
		r.lvl = with_bit(r.lvl, bit, l.driven);
		set_group(n / 32, r);
		gpio->pin(n).set_external(l.pin);
	}

	// What the module did inside the block since the log was last cleared.
	std::vector<RegAccess> block_accesses() const
	{
		std::vector<RegAccess> v;
		for (const sim::PortAccess &a : host.ports.log()) {
			int offset = a.port - base();
			if (offset >= 0 && offset < 64) {
				EXPECT_EQ(a.width, 4) << "port 0x" << std::hex << a.port;
				v.push_back({a.dir, offset, a.value});
			}
		}
		return v;
	}

	void clear_capture()
	{
		host.ports.clear_log();
		host.log.clear();
		host.clear_waits();
	}
};

} // namespace testing_support
