// SPDX-License-Identifier: MIT OR GPL-2.0
// The chipset GPIO model against the parts: GPIOBASE's read-only bits, the
// lines each chipset has, both register groups of the ICH9R, a level write
// that an input does not take, and the machine's reset.
#include "support/case_names.h"
#include "support/gpio_block.h"

#include <gmock/gmock.h>

using sim::Chipset;
using testing_support::GpioBlockTest;

namespace {

struct ChipsetCase {
	const char *name;
	Chipset chipset;
	std::uint32_t lines[2]; // the lines each group has
};

void PrintTo(const ChipsetCase &c, std::ostream *os) { *os << c.name; }

class GpioModel : public GpioBlockTest, public ::testing::WithParamInterface<ChipsetCase> {
protected:
	void SetUp() override { add_block(GetParam().chipset, 0x0481); }

	std::uint16_t reg(int group, int which) const
	{
		const auto &g = gpio->info.group[static_cast<std::size_t>(group)];
		return static_cast<std::uint16_t>(base() + (which == 0 ? g.use_sel : which == 1 ? g.io_sel : g.lvl));
	}
	std::uint32_t in(std::uint16_t port) { return host.ports.read(port, 4); }
	void out(std::uint16_t port, std::uint32_t v) { host.ports.write(port, 4, v); }
};

// Firmware writes GPIOBASE whole; only the base address bits take the
// value, the I/O space indicator reads 1 and the reserved bits 0.
TEST_P(GpioModel, GpiobaseReadsItsReadOnlyBitsAsTheChipsetGivesThem)
{
	for (auto [written, read] : {std::pair{0x0000057Fu, 0x0541u}, std::pair{0xFFFF0500u, 0x0501u},
				     std::pair{0x00000000u, 0x0001u}, std::pair{0x0000FFFFu, 0xFFC1u}}) {
		bridge->set_gpiobase(written);
		EXPECT_EQ(bridge->gpiobase(), read) << std::hex << written;
	}
}

// Both groups decode, and a bit of a line the chipset does not have reads 0
// and takes no write, in every register.
TEST_P(GpioModel, EveryGroupDecodesAndOnlyTheLinesThatExistTakeAWrite)
{
	ASSERT_EQ(gpio->info.groups, 2);
	for (int group = 0; group < 2; ++group)
		for (int which : {2, 0, 1}) // the level first, while no line is a GPIO input
			out(reg(group, which), 0xFFFFFFFF);
	for (int group = 0; group < 2; ++group) {
		std::uint32_t lines = GetParam().lines[group];
		EXPECT_EQ(in(reg(group, 0)), lines);
		EXPECT_EQ(in(reg(group, 1)), lines);
		EXPECT_EQ(gpio->lvl_latch(group) & lines, lines);
		out(reg(group, 1), 0); // outputs: GP_LVL reads the latches
		EXPECT_EQ(in(reg(group, 2)), lines);
	}
	EXPECT_TRUE(gpio->pin(40).is_output() && gpio->pin(40).driven_level()) << "GPIO 40, group one";
}

// A GP_LVL write leaves the latch of a GPIO input alone and sets those of
// the outputs; the input, turned output later, drives the latch it had.
TEST_P(GpioModel, ALevelWriteToAnInputLeavesItsLatch)
{
	for (int group = 0; group < 2; ++group) {
		const int input = group * 32 + 1, output = group * 32 + 2;
		gpio->set_group(group, 0x6, 0x2, 0x0); // both GPIOs, line 1 an input, latches low
		gpio->pin(input).set_external(true);

		out(reg(group, 2), 0x6);

		EXPECT_EQ(gpio->lvl_latch(group), 0x4u) << "only the output's latch";
		EXPECT_EQ(in(reg(group, 2)), 0x6u) << "the input reads its pin, the output its latch";
		out(reg(group, 1), 0x0);
		EXPECT_FALSE(gpio->pin(input).level());
		EXPECT_TRUE(gpio->pin(output).level());
	}
}

// Each width reads and writes the byte lanes it covers, as a PCI host
// bridge passes an 8-, 16- or 32-bit cycle on (qemu hands a guest's 16-bit
// access to the board server as it is).
TEST_P(GpioModel, AnAccessOfEachWidthCoversItsByteLanes)
{
	const std::uint16_t use_sel = reg(0, 0);
	out(use_sel, 0);
	for (auto [offset, width, value, reads] :
	     {std::tuple{0, 1, 0xA5u, 0x000000A5u}, std::tuple{1, 2, 0x5AC3u, 0x005AC3A5u},
	      std::tuple{2, 2, 0xFFFFu, 0xFFFFC3A5u}}) {
		host.ports.write(static_cast<std::uint16_t>(use_sel + offset), width, value);
		EXPECT_EQ(in(use_sel), reads & GetParam().lines[0]) << offset << "/" << width;
		EXPECT_EQ(host.ports.read(static_cast<std::uint16_t>(use_sel + offset), width),
			  (reads & GetParam().lines[0]) >> (8 * offset) & ((1u << (8 * width)) - 1))
			<< offset << "/" << width;
	}
}

// A reset puts every register back as the firmware left it (or as the
// chipset's defaults have it where the firmware set nothing), and a pin
// that changes tells its watchers: an output that drove a line low lets it
// go.
TEST_P(GpioModel, AResetPutsEveryRegisterBackAsThePowerOnLeftIt)
{
	gpio->set_group(0, 0x6, 0x6, 0x6); // GPIO 1 and 2 inputs, as the firmware leaves them
	std::vector<std::pair<int, bool>> heard;
	sim::Watch w = gpio->pin(2).watch([&](const sim::GpioPin &p) { heard.emplace_back(p.number(), p.level()); });
	out(reg(0, 1), 0x2);
	out(reg(0, 2), 0x0); // GPIO 2 an output at 0
	out(reg(1, 0), 0x3);
	out(reg(1, 1), 0x0); // GPIO 32 and 33 outputs
	ASSERT_TRUE(gpio->pin(2).is_output());
	ASSERT_FALSE(gpio->pin(2).level());
	gpio->pin(2).set_external(true);
	heard.clear();

	gpio->reset();
	const std::uint32_t lines[2] = {GetParam().lines[0], GetParam().lines[1]};
	EXPECT_EQ(in(reg(0, 0)), 0x6u & lines[0]);
	EXPECT_EQ(in(reg(0, 1)), 0x6u & lines[0]);
	EXPECT_EQ(gpio->lvl_latch(0), 0x6u);
	EXPECT_EQ(in(reg(1, 0)), 0u) << "group one: the chipset's defaults, native functions";
	EXPECT_EQ(in(reg(1, 1)), lines[1]) << "and inputs";
	EXPECT_FALSE(gpio->pin(32).is_output());
	EXPECT_FALSE(gpio->pin(2).is_output());
	ASSERT_FALSE(heard.empty()) << "the line's watchers not told";
	EXPECT_EQ(heard.back(), (std::pair{2, true})) << "the line let go";
}

INSTANTIATE_TEST_SUITE_P(Chipsets, GpioModel,
			 ::testing::Values(ChipsetCase{"esb6300", Chipset::esb6300, {0x1BBF39FF, 0x03000FFF}},
					   ChipsetCase{"ich9r", Chipset::ich9r, {0xFFFFFFFF, 0x1FFFFFFF}}),
			 testing_support::ByName());

} // namespace
