// SPDX-License-Identifier: MIT OR GPL-2.0
// GPIO base discovery at load: the GPIOBASE masks of the two chipsets, which
// bridges are looked up on which board, what a missing bridge leaves behind,
// and that nothing reaches a port while the base is unset.
#include "support/case_names.h"
#include "support/module_fixture.h"

#include "glent/ich_gpio.h"
#include "sim/models/chipset_gpio.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

using glent::get_gpio_base;
using glent::gpio_control;
using glent::gpio_controlz;
using glent::gpio_directionz;
using glent::GPIO_HI;
using glent::GPIO_IN;
using glent::GPIO_LOW;
using glent::GPIO_OUT;
using glent::gpio_read_writez;
using Ulong = glent::ulong;
using Lines = std::vector<std::string>;
using sim::Chipset;

namespace {

constexpr std::uint16_t ESB = 0x25A1, ICH = 0x2916;

// A bridge whose GPIOBASE reads exactly what the test puts there, bits that
// the chipset keeps read-only included: these tests are about what the
// module makes of any value a configuration read may deliver.
class RawBridge : public sim::PciDevice {
public:
	RawBridge(sim::Host &host, Chipset c, std::uint32_t gpiobase)
	    : PciDevice(0x8086, sim::chipset_info(c).bridge_device, 0, 0xF8), host_(host)
	{
		set_config(sim::chipset_info(c).gpiobase_offset, gpiobase);
		host_.pci.add(this);
	}
	~RawBridge() override { host_.pci.remove(this); }

private:
	sim::Host &host_;
};

class GpioDiscovery : public testing_support::HostTest {
protected:
	std::optional<RawBridge> esb, ich;

	RawBridge &add(Chipset c, std::uint32_t gpiobase)
	{
		return (c == Chipset::esb6300 ? esb : ich).emplace(host, c, gpiobase);
	}

	void load_on(int pelna, int sm)
	{
		host.set_board({pelna, sm});
		ASSERT_EQ(host.load("glent"), 0) << host.loader.error();
	}

	Ulong base() { return MODULE_FN(get_gpio_base)(); }

	// Device IDs looked up under vendor 8086, with whether each was found.
	std::vector<std::pair<std::uint16_t, bool>> lookups() const
	{
		std::vector<std::pair<std::uint16_t, bool>> v;
		for (const sim::PciLookup &l : host.pci.lookups()) {
			EXPECT_EQ(l.vendor, 0x8086);
			v.emplace_back(l.device, l.found);
		}
		return v;
	}

	// Configuration reads as (device ID, offset).
	std::vector<std::pair<std::uint16_t, int>> config_reads() const
	{
		std::vector<std::pair<std::uint16_t, int>> v;
		for (const sim::PciConfigRead &r : host.pci.config_reads())
			v.emplace_back(r.dev->device, r.where);
		return v;
	}

	// The discovery's own lines, and any GPIO rejection, apart from the links'.
	Lines gpio_lines() const
	{
		Lines v;
		for (const std::string &l : log())
			if (l.find("GPIO") != std::string::npos)
				v.push_back(l);
		return v;
	}

	// Accesses that an unset base would have sent into a block at port 0.
	std::size_t accesses_near_port_0() const
	{
		std::size_t n = 0;
		for (const sim::PortAccess &a : host.ports.log())
			n += a.port < 0x40;
		return n;
	}
};

// --- the masks ------------------------------------------------------------------

struct MaskCase {
	Chipset chipset;
	std::uint32_t gpiobase;
	Ulong base;
};

void PrintTo(const MaskCase &c, std::ostream *os)
{
	*os << sim::chipset_info(c.chipset).name << " GPIOBASE 0x" << std::hex << c.gpiobase;
}

class Mask : public GpioDiscovery, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(Mask, BringUpReadsGpiobaseOnceAndMasksIt)
{
	const MaskCase &c = GetParam();
	bool pelna = c.chipset == Chipset::esb6300;
	add(c.chipset, c.gpiobase);

	load_on(pelna, !pelna);

	EXPECT_EQ(base(), c.base);
	EXPECT_EQ(*module_symbol<Ulong>("gpio_base"), c.base);
	std::uint16_t dev = pelna ? ESB : ICH;
	EXPECT_THAT(lookups(), ::testing::ElementsAre(std::pair{dev, true}));
	EXPECT_THAT(config_reads(), ::testing::ElementsAre(std::pair{dev, pelna ? 0x58 : 0x48}));
	EXPECT_EQ(host.pci.refs_held(), 0);
	EXPECT_EQ(host.pci.bad_puts(), 0);
	EXPECT_EQ(gpio_lines(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(
	Gpiobase, Mask,
	::testing::Values(
		// 6300ESB: bit 0 (the I/O space indicator) goes, bits 1 to 15 stay.
		MaskCase{Chipset::esb6300, 0x0000057F, 0x057E}, MaskCase{Chipset::esb6300, 0xFFFF057F, 0x057E},
		MaskCase{Chipset::esb6300, 0x00011181, 0x1180}, MaskCase{Chipset::esb6300, 0x0000FFC1, 0xFFC0},
		MaskCase{Chipset::esb6300, 0x80000001, 0x0000},
		// ICH9R: bits 0 to 5 go, bits 6 to 15 stay.
		MaskCase{Chipset::ich9r, 0x0000057F, 0x0540}, MaskCase{Chipset::ich9r, 0xABCD057F, 0x0540},
		MaskCase{Chipset::ich9r, 0x00010501, 0x0500}, MaskCase{Chipset::ich9r, 0x0000FFFF, 0xFFC0},
		MaskCase{Chipset::ich9r, 0xFFFF003F, 0x0000}),
	[](const auto &info) {
		char hex[16];
		std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(info.param.gpiobase));
		return testing_support::case_name(sim::chipset_info(info.param.chipset).name) + "_gpiobase_" + hex;
	});

// --- a base that cannot be right ----------------------------------------------------

// A configuration read that fails hands back all ones (with an error status,
// or without one from a device that does not answer), which would put the
// block at 0xFFFE or 0xFFC0; a base whose block runs past 0xFFFF would send
// the module's 32-bit accesses round to the DMA and timer ports at the
// bottom of I/O space.  Either leaves the base unset with one line, and the
// bring-up then touches no GPIO register.
struct BadBaseCase {
	const char *name;
	Chipset chipset;
	std::uint32_t gpiobase;
	bool read_fails;
	std::string line;
};

void PrintTo(const BadBaseCase &c, std::ostream *os) { *os << c.name; }

class BadBase : public GpioDiscovery, public ::testing::WithParamInterface<BadBaseCase> {};

TEST_P(BadBase, LeavesTheBaseUnsetWithOneLineAndTouchesNoGpioPort)
{
	const BadBaseCase &c = GetParam();
	bool pelna = c.chipset == Chipset::esb6300;
	add(c.chipset, c.gpiobase).config_reads_fail = c.read_fails;

	load_on(pelna, !pelna);

	EXPECT_EQ(base(), 0u);
	EXPECT_EQ(gpio_lines(), Lines{c.line});
	for (const sim::LogLine &l : host.log.lines())
		if (l.raw == c.line)
			EXPECT_EQ(l.level, 2);
	EXPECT_EQ(host.pci.refs_held(), 0);
	for (const sim::PortAccess &a : host.ports.log())
		EXPECT_TRUE(a.port >= 0x2F8 && a.port < 0x300) << "port 0x" << std::hex << a.port;
}

const std::string unreadable_esb = "<2>glent: GPIOBASE of 8086:25a1 unreadable, no GPIO block\n";
const std::string unreadable_ich = "<2>glent: GPIOBASE of 8086:2916 unreadable, no GPIO block\n";

INSTANTIATE_TEST_SUITE_P(
	Gpiobase, BadBase,
	::testing::Values(BadBaseCase{"esb_read_fails", Chipset::esb6300, 0x0481, true, unreadable_esb},
			  BadBaseCase{"ich_read_fails", Chipset::ich9r, 0x0501, true, unreadable_ich},
			  BadBaseCase{"esb_all_ones", Chipset::esb6300, 0xFFFFFFFF, false, unreadable_esb},
			  BadBaseCase{"ich_all_ones", Chipset::ich9r, 0xFFFFFFFF, false, unreadable_ich},
			  BadBaseCase{"esb_block_past_0xffff", Chipset::esb6300, 0x0000FFFF, false,
				      "<2>glent: GPIO block at 0xfffe runs past the end of I/O space, not used\n"},
			  BadBaseCase{"esb_block_just_past_0xffff", Chipset::esb6300, 0x0000FFC3, false,
				      "<2>glent: GPIO block at 0xffc2 runs past the end of I/O space, not used\n"}),
	testing_support::ByName());

// --- which bridge, on which board ---------------------------------------------------

struct BoardCase {
	const char *name;
	int pelna, sm;
	bool esb_present, ich_present;
	std::vector<std::pair<std::uint16_t, bool>> lookups;
	std::vector<std::pair<std::uint16_t, int>> config_reads;
	Ulong base;
	Lines lines;
};

void PrintTo(const BoardCase &c, std::ostream *os) { *os << c.name; }

class Board : public GpioDiscovery, public ::testing::WithParamInterface<BoardCase> {};

const std::string no_pelna = "<2>No Pelna GPIO found\n";
const std::string no_vask = "<2>No Vask GPIO found\n";

TEST_P(Board, LooksUpItsOwnBridgesAndKeepsTheLastBaseFound)
{
	const BoardCase &c = GetParam();
	if (c.esb_present)
		add(Chipset::esb6300, 0x0000057F);
	if (c.ich_present)
		add(Chipset::ich9r, 0x00000A41);

	load_on(c.pelna, c.sm);

	EXPECT_EQ(lookups(), c.lookups);
	EXPECT_EQ(config_reads(), c.config_reads);
	EXPECT_EQ(base(), c.base);
	EXPECT_EQ(gpio_lines(), c.lines);
	for (const sim::LogLine &l : host.log.lines())
		if (l.raw == no_pelna || l.raw == no_vask)
			EXPECT_EQ(l.level, 2);
	if (c.base == 0)
		EXPECT_EQ(accesses_near_port_0(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Flags, Board,
	::testing::Values(
		BoardCase{"no_flag_looks_nothing_up", 0, 0, true, true, {}, {}, 0, {}},
		BoardCase{"pelna_without_bridges", 1, 0, false, false, {{ESB, false}}, {}, 0, {no_pelna}},
		BoardCase{"sm_without_bridges", 0, 1, false, false, {{ICH, false}}, {}, 0, {no_vask}},
		BoardCase{"pelna_ignores_the_ich9r_bridge", 1, 0, false, true, {{ESB, false}}, {}, 0, {no_pelna}},
		BoardCase{"sm_ignores_the_6300esb_bridge", 0, 1, true, false, {{ICH, false}}, {}, 0, {no_vask}},
		BoardCase{"both_flags_the_ich9r_base_wins",
			  1,
			  1,
			  true,
			  true,
			  {{ESB, true}, {ICH, true}},
			  {{ESB, 0x58}, {ICH, 0x48}},
			  0x0A40,
			  {}},
		BoardCase{"both_flags_without_ich9r_keep_the_6300esb_base",
			  1,
			  1,
			  true,
			  false,
			  {{ESB, true}, {ICH, false}},
			  {{ESB, 0x58}},
			  0x057E,
			  {no_vask}},
		BoardCase{"both_flags_without_6300esb",
			  1,
			  1,
			  false,
			  true,
			  {{ESB, false}, {ICH, true}},
			  {{ICH, 0x48}},
			  0x0A40,
			  {no_pelna}},
		BoardCase{"both_flags_without_bridges",
			  1,
			  1,
			  false,
			  false,
			  {{ESB, false}, {ICH, false}},
			  {},
			  0,
			  {no_pelna, no_vask}}),
	testing_support::ByName());

// A GPIOBASE whose address bits are zero leaves the base unset too: the I2C
// board's reset at load must then reach no port.
TEST_F(GpioDiscovery, ZeroAddressBitsLeaveTheBaseUnsetAndTheLinesAlone)
{
	add(Chipset::ich9r, 0x0000003F);

	load_on(0, 1);

	EXPECT_EQ(base(), 0u);
	EXPECT_EQ(accesses_near_port_0(), 0u);
	EXPECT_EQ(gpio_lines(), Lines{});
}

// --- the unset base -----------------------------------------------------------------

TEST_F(GpioDiscovery, EveryOperationFailsSilentlyWithoutAPortWhileTheBaseIsUnset)
{
	add(Chipset::esb6300, 0x0000057F);
	add(Chipset::ich9r, 0x00000A41);
	load_on(0, 0); // the bridges are there, but no discovery has run
	ASSERT_EQ(base(), 0u);
	volatile Ulong data = 0xDEADBEEF;

	const std::vector<std::pair<const char *, std::function<int()>>> calls = {
		{"gpio_control 19 low", [&] { return MODULE_FN(gpio_control)(19, GPIO_LOW); }},
		{"gpio_control 38 high", [&] { return MODULE_FN(gpio_control)(38, GPIO_HI); }},
		{"gpio_control input-only 5", [&] { return MODULE_FN(gpio_control)(5, GPIO_HI); }},
		{"gpio_control unusable 9", [&] { return MODULE_FN(gpio_control)(9, GPIO_HI); }},
		{"gpio_control 64", [&] { return MODULE_FN(gpio_control)(64, GPIO_HI); }},
		{"gpio_controlz 2 high", [&] { return MODULE_FN(gpio_controlz)(2, GPIO_HI); }},
		{"gpio_controlz 4 low", [&] { return MODULE_FN(gpio_controlz)(4, GPIO_LOW); }},
		{"gpio_directionz 3 in", [&] { return MODULE_FN(gpio_directionz)(3, GPIO_IN); }},
		{"gpio_directionz 3 out", [&] { return MODULE_FN(gpio_directionz)(3, GPIO_OUT); }},
		{"gpio_read_writez 3 read", [&] { return MODULE_FN(gpio_read_writez)(3, 1, &data); }},
		{"gpio_read_writez 3 write", [&] { return MODULE_FN(gpio_read_writez)(3, 0, &data); }},
	};
	for (const auto &[name, call] : calls) {
		SCOPED_TRACE(name);
		sim::Nanos t = host.clock.now();

		EXPECT_EQ(call(), 1);

		EXPECT_TRUE(host.ports.log().empty());
		EXPECT_EQ(host.clock.now(), t);
		EXPECT_TRUE(log().empty());
		EXPECT_EQ(data, 0xDEADBEEFu);
	}
	EXPECT_TRUE(host.pci.config_reads().empty());
}

} // namespace
