// SPDX-License-Identifier: MIT OR GPL-2.0
// Two-group line control on the 6300ESB block: which GPIO numbers are driven,
// refused or only selected, and exactly which registers each call reads and
// writes, with every other line written back as it was read.
#include "support/case_names.h"
#include "support/gpio_block.h"

#include "glent/ich_gpio.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <string>

using namespace testing_support;
using glent::gpio_control;
using glent::GPIO_HI;
using glent::GPIO_LOW;
using glent::gpio_state;
using glent::init_gpio_base;
using glent::uchar;

namespace {

// 6300ESB register offsets.
constexpr int USE_SEL = 0x00, IO_SEL = 0x04, LVL = 0x0C;
constexpr int USE_SEL2 = 0x30, IO_SEL2 = 0x34, LVL2 = 0x38;

// Background values, different in every register and group, so that a write
// that disturbs another line or lands in the wrong register shows.
constexpr GroupRegs background[2] = {
	{0x5A5A5A5A, 0x0F0F0F0F, 0x96969696},
	{0xC3C3C3C3, 0x3C3C3C3C, 0x69696969},
};

// Brings up a block with a known base. prepare() puts a line's state into the registers and
// snapshot() predicts what the module reads back from that same state, so both must be given the
// same line number and Line.
class GpioControl : public GpioBlockTest {
protected:
	void SetUp() override
	{
		host.set_board({});
		ASSERT_EQ(host.load("glent"), 0) << host.loader.error();
		// The block is added only after the load, so discovery at load cannot have found it; the
		// direct init_gpio_base() call below is what sets the base.
		add_block(sim::Chipset::esb6300, 0x00001181); // bit 0: the I/O space indicator
		MODULE_FN(init_gpio_base)();
		ASSERT_EQ(base(), 0x1180);
	}

	// The six registers, as the module must read them: the lines that the
	// 6300ESB does not have read 0.
	static GroupRegs image(int group, int line, const Line &l)
	{
		// A line number of 64 or more matches neither group, so both images then stay plain
		// background, just as prepare() leaves the registers.
		GroupRegs r = background[group];
		if (line / 32 == group) {
			int bit = line % 32;
			r.use_sel = with_bit(r.use_sel, bit, l.gpio);
			r.io_sel = with_bit(r.io_sel, bit, l.input);
			r.lvl = with_bit(r.lvl, bit, l.driven);
		}
		// The mask goes on last, so even the bit just set for the tested line reads 0 if the
		// chipset lacks that line.
		std::uint32_t lines = sim::chipset_info(sim::Chipset::esb6300).lines[static_cast<std::size_t>(group)];
		return {r.use_sel & lines, r.io_sel & lines, r.lvl & lines};
	}

	// Sets the block to the background with line n in state l (n < 64).
	void prepare(int n, const Line &l)
	{
		for (int g = 0; g < 2; ++g)
			set_group(g, background[g]);
		// Numbers from 64 up have no line to set, and n / 32 would index past the two background
		// entries.
		if (n < 64)
			set_line(n, background[n / 32], l);
		// The tests compare the whole capture and log, so nothing from the setup or from an
		// earlier number may remain.
		clear_capture();
	}

	// What the snapshot read at a register's offset.
	static std::uint32_t read_value(const std::vector<RegAccess> &snap, int offset)
	{
		// The offset must be one of the six in the snapshot, since a miss would dereference end().
		// The first match is the read, even once writes to the same offset have been appended
		// behind it.
		auto it = std::find_if(snap.begin(), snap.end(),
				       [offset](const RegAccess &a) { return a.offset == offset; });
		return it->value;
	}

	// The order matters, because the test compares element by element: each kind of register is
	// read for both groups before the next kind.
	static std::vector<RegAccess> snapshot(int line, const Line &l)
	{
		GroupRegs g0 = image(0, line, l), g1 = image(1, line, l);
		return {in(USE_SEL, g0.use_sel), in(USE_SEL2, g1.use_sel), in(IO_SEL, g0.io_sel),
			in(IO_SEL2, g1.io_sel),  in(LVL, g0.lvl),          in(LVL2, g1.lvl)};
	}
};

// --- exact register traffic ---------------------------------------------------

struct ControlCase {
	const char *name;
	uchar bit;
	// A plain int rather than gpio_state, so that a case can pass a value such as 7.
	int state;
	// Has no effect for numbers of 64 and more, which is why those cases leave it empty.
	Line before;
	// Registers written, in order, each with the line's new bit in it.
	std::vector<std::pair<int, bool>> writes;
	int result;
	// Compared exactly, trailing newline included: a refused number below 64 that is no line for
	// output or input logs none, while the other two refusals end in one.
	std::vector<std::string> log;
};

void PrintTo(const ControlCase &c, std::ostream *os) { *os << c.name; }

class ControlTraffic : public GpioControl, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlTraffic, ReadsAllSixThenWritesOnlyTheChangedBits)
{
	const ControlCase &c = GetParam();
	prepare(c.bit, c.before);
	sim::Nanos start = host.clock.now();

	int result = MODULE_FN(gpio_control)(c.bit, static_cast<gpio_state>(c.state));

	std::vector<RegAccess> expected = snapshot(c.bit, c.before);
	for (auto [offset, set] : c.writes) {
		std::uint32_t was = read_value(expected, offset);
		expected.push_back(out(offset, with_bit(was, c.bit % 32, set)));
	}
	EXPECT_EQ(result, c.result);
	EXPECT_THAT(block_accesses(), ::testing::ElementsAreArray(expected));
	// block_accesses() covers the block alone, so the full port log must have the same length.
	EXPECT_EQ(host.ports.log().size(), expected.size()) << "an access outside the block";
	EXPECT_EQ(log(), c.log);
	EXPECT_TRUE(host.waits().empty());
	// Time may pass only through the port accesses themselves: six reads and three writes cost
	// nine accesses and no delay.
	EXPECT_EQ(host.clock.now() - start, expected.size() * host.ports.access_cost);
	if (c.result == 0) {
		EXPECT_TRUE(gpio->pin(c.bit).is_output());
		EXPECT_EQ(gpio->pin(c.bit).driven_level(), c.state == GPIO_HI);
	}
}

// The start from which driving a line high has to change all three registers: not selected, an
// input, and low.
constexpr Line native_input_low{false, true, false, false};

INSTANTIATE_TEST_SUITE_P(
	Lines, ControlTraffic,
	::testing::Values(
		ControlCase{
			"already_a_low_output_writes_nothing", 19, GPIO_LOW, {true, false, false, false}, {}, 0, {}},
		ControlCase{"native_input_becomes_high_output_in_three_writes",
			    38,
			    GPIO_HI,
			    native_input_low,
			    {{USE_SEL2, true}, {IO_SEL2, false}, {LVL2, true}},
			    0,
			    {}},
		ControlCase{"high_output_driven_low_writes_the_level_only",
			    38,
			    GPIO_LOW,
			    {true, false, true, true},
			    {{LVL2, false}},
			    0,
			    {}},
		ControlCase{"selected_input_already_high_writes_the_direction_only",
			    19,
			    GPIO_HI,
			    {true, true, true, true},
			    {{IO_SEL, false}},
			    0,
			    {}},
		ControlCase{"native_output_is_selected_then_raised",
			    16,
			    GPIO_HI,
			    {false, false, false, false},
			    {{USE_SEL, true}, {LVL, true}},
			    0,
			    {}},
		ControlCase{
			"a_state_other_than_high_drives_low", 57, 7, {true, false, true, true}, {{LVL2, false}}, 0, {}},
		ControlCase{"input_only_line_is_selected_then_refused",
			    5,
			    GPIO_HI,
			    native_input_low,
			    {{USE_SEL, true}},
			    1,
			    {"Invalid GPIO Output bit: 5\n"}},
		ControlCase{"input_only_line_already_selected_is_refused_untouched",
			    13,
			    GPIO_LOW,
			    {true, true, true, true},
			    {},
			    1,
			    {"Invalid GPIO Output bit: 13\n"}},
		ControlCase{
			"unusable_line_in_group_zero", 9, GPIO_HI, native_input_low, {}, 1, {"Invalid GPIO bit: 9"}},
		ControlCase{"unusable_line_22", 22, GPIO_HI, native_input_low, {}, 1, {"Invalid GPIO bit: 22"}},
		ControlCase{
			"unusable_line_in_group_one", 44, GPIO_LOW, native_input_low, {}, 1, {"Invalid GPIO bit: 44"}},
		ControlCase{"number_64_is_past_both_groups", 64, GPIO_HI, {}, {}, 1, {"Invalid GPIO bit: 64\n"}},
		ControlCase{"number_255", 255, GPIO_LOW, {}, {}, 1, {"Invalid GPIO bit: 255\n"}}),
	testing_support::ByName());

// --- every GPIO number --------------------------------------------------------

enum class Outcome { driven, input_only, invalid, past_groups };

// The 6300ESB's lines as the chipset documents them, apart from the module's masks.
Outcome outcome_of(int n)
{
	// Both ends are inclusive: 6 + 3 + 2 + 12 + 2 = 25 lines here, and 9 + 3 = 12 in the next
	// table.
	static const std::vector<std::pair<int, int>> driven = {{16, 21}, {23, 25}, {27, 28}, {32, 43}, {56, 57}};
	static const std::vector<std::pair<int, int>> input_only = {{0, 8}, {11, 13}};
	auto within = [n](const std::vector<std::pair<int, int>> &ranges) {
		return std::any_of(ranges.begin(), ranges.end(), [n](auto r) { return n >= r.first && n <= r.second; });
	};
	if (n >= 64)
		return Outcome::past_groups;
	if (within(driven))
		return Outcome::driven;
	if (within(input_only))
		return Outcome::input_only;
	// What remains below 64 are the gaps between the ranges, such as 9, 22 and 44 to 55.
	return Outcome::invalid;
}

TEST_F(GpioControl, EveryNumberFromANativeInputLineMeetsItsClass)
{
	int counts[4] = {};
	// An int counter, as a uchar would wrap from 255 to 0 and the loop would never end.
	for (int n = 0; n < 256; ++n) {
		SCOPED_TRACE(testing::Message() << "gpio_bit " << n);
		prepare(n, native_input_low);
		Outcome o = outcome_of(n);
		++counts[static_cast<int>(o)];

		int result = MODULE_FN(gpio_control)(static_cast<uchar>(n), GPIO_HI);

		std::vector<RegAccess> got = block_accesses();
		// The first six accesses are the reads, so everything from index 6 on counts as a write.
		// Only offsets are checked here; the values are left to ControlTraffic.
		ASSERT_GE(got.size(), 6u);
		std::vector<int> written;
		for (std::size_t i = 6; i < got.size(); ++i)
			written.push_back(got[i].offset);
		// Listed in the order of writing: select, direction, level. Numbers past 63 also get the
		// second set, but their branch does not use it.
		std::vector<int> group_regs =
			n < 32 ? std::vector<int>{USE_SEL, IO_SEL, LVL} : std::vector<int>{USE_SEL2, IO_SEL2, LVL2};
		std::string num = std::to_string(n);
		switch (o) {
		case Outcome::driven:
			EXPECT_EQ(result, 0);
			EXPECT_EQ(written, group_regs);
			EXPECT_TRUE(log().empty());
			EXPECT_TRUE(gpio->pin(n).is_output());
			EXPECT_TRUE(gpio->pin(n).level());
			break;
		case Outcome::input_only:
			EXPECT_EQ(result, 1);
			// The select write comes before the refusal and is not undone, so the line ends up as
			// a GPIO that is still an input.
			EXPECT_EQ(written, std::vector<int>{group_regs[0]});
			EXPECT_EQ(log(), std::vector<std::string>{"Invalid GPIO Output bit: " + num + "\n"});
			EXPECT_TRUE(gpio->pin(n).is_gpio());
			EXPECT_TRUE(gpio->pin(n).is_input());
			break;
		case Outcome::invalid:
			EXPECT_EQ(result, 1);
			EXPECT_TRUE(written.empty());
			EXPECT_EQ(log(), std::vector<std::string>{"Invalid GPIO bit: " + num});
			break;
		case Outcome::past_groups:
			EXPECT_EQ(result, 1);
			EXPECT_TRUE(written.empty());
			EXPECT_EQ(log(), std::vector<std::string>{"Invalid GPIO bit: " + num + "\n"});
			break;
		}
	}
	// The ranges above as transcribed: 25 driven, 12 input-only lines.
	EXPECT_EQ(counts[static_cast<int>(Outcome::driven)], 25);
	EXPECT_EQ(counts[static_cast<int>(Outcome::input_only)], 12);
}

} // namespace
