// SPDX-License-Identifier: MIT OR GPL-2.0
// Single-group operations on the ICH9R block: the fixed read-modify-write
// series of each, the GPIO number taken mod 32, the level sampled before the
// line turns input, and the unbuilt write mode of gpio_read_writez.
#include "support/case_names.h"
#include "support/gpio_block.h"

#include "glent/ich_gpio.h"

#include <gmock/gmock.h>

#include <string>

using namespace testing_support;
using glent::gpio_controlz;
using glent::gpio_dir;
using glent::gpio_directionz;
using glent::gpio_read_writez;
using glent::gpio_state;
using glent::init_gpio_base_vask;
using glent::uchar;
using Ulong = glent::ulong;
using glent::GPIO_HI;
using glent::GPIO_IN;
using glent::GPIO_LOW;
using glent::GPIO_OUT;
using ::testing::ElementsAre;

namespace {

constexpr int USE_SEL = 0x00, IO_SEL = 0x04, LVL = 0x0C;

constexpr GroupRegs background{0x5A5A5A5A, 0x0F0F0F0F, 0x96969696};

constexpr Line native_input{false, true, false, true};
constexpr Line input_high{true, true, false, true};
constexpr Line input_low{true, true, true, false};
constexpr Line output_high{true, false, true, true};
constexpr Line output_low{true, false, false, false};

class SingleGroup : public GpioBlockTest {
protected:
	void SetUp() override
	{
		host.set_board({});
		ASSERT_EQ(host.load("glent"), 0) << host.loader.error();
		add_block(sim::Chipset::ich9r, 0x00000501);
		MODULE_FN(init_gpio_base_vask)();
		ASSERT_EQ(base(), 0x500);
	}

	// Sets the group to bg with line n in state l and clears the capture;
	// gives the registers as the module will read them.
	GroupRegs prepare(int n, const Line &l, GroupRegs bg = background)
	{
		set_group(0, bg);
		set_line(n, bg, l);
		clear_capture();
		start_ = host.clock.now();
		// GP_LVL reads the pin of a GPIO input and the latch of any other line.
		return {with_bit(bg.use_sel, n, l.gpio), with_bit(bg.io_sel, n, l.input),
			with_bit(bg.lvl, n, l.gpio && l.input ? l.pin : l.driven)};
	}

	// The accesses are back to back: no waits, one access time each.
	void expect_no_pause(std::size_t accesses)
	{
		EXPECT_TRUE(host.waits().empty());
		EXPECT_EQ(host.clock.now() - start_, accesses * host.ports.access_cost);
		EXPECT_EQ(host.ports.log().size(), accesses) << "an access outside the block";
		EXPECT_TRUE(log().empty());
	}

private:
	sim::Nanos start_ = 0;
};

// --- gpio_controlz -----------------------------------------------------------

struct ControlzCase {
	const char *name;
	uchar gpio_bit;
	int state;
	Line before;
	bool high; // the level the line ends up driving
};

void PrintTo(const ControlzCase &c, std::ostream *os) { *os << c.name; }

class Controlz : public SingleGroup, public ::testing::WithParamInterface<ControlzCase> {};

TEST_P(Controlz, SelectsThenOutputsThenSetsTheLevelAlwaysWritingAllThree)
{
	const ControlzCase &c = GetParam();
	int line = c.gpio_bit % 32;
	GroupRegs r = prepare(line, c.before);
	// GP_LVL is read once the line is an output: it reads the latch.
	r.lvl = with_bit(r.lvl, line, c.before.driven);

	EXPECT_EQ(MODULE_FN(gpio_controlz)(c.gpio_bit, static_cast<gpio_state>(c.state)), 0);

	EXPECT_THAT(block_accesses(), ElementsAre(in(USE_SEL, r.use_sel), out(USE_SEL, with_bit(r.use_sel, line, true)),
						  in(IO_SEL, r.io_sel), out(IO_SEL, with_bit(r.io_sel, line, false)),
						  in(LVL, r.lvl), out(LVL, with_bit(r.lvl, line, c.high))));
	expect_no_pause(6);
	EXPECT_TRUE(gpio->pin(line).is_output());
	EXPECT_EQ(gpio->pin(line).driven_level(), c.high);
}

INSTANTIATE_TEST_SUITE_P(
	Lines, Controlz,
	::testing::Values(ControlzCase{"input_line_driven_high", 3, GPIO_HI, input_low, true},
			  ControlzCase{"native_line_driven_low", 2, GPIO_LOW, native_input, false},
			  ControlzCase{"high_output_kept_high_still_writes_all_three", 4, GPIO_HI, output_high, true},
			  ControlzCase{"low_output_kept_low_still_writes_all_three", 2, GPIO_LOW, output_low, false},
			  ControlzCase{"a_state_other_than_high_drives_low", 4, 2, output_high, false},
			  ControlzCase{"gpio_bit_35_is_line_3", 35, GPIO_HI, input_low, true},
			  ControlzCase{"line_31", 31, GPIO_HI, output_low, true}),
	testing_support::ByName());

// A line that was an input drives its old latch between the direction and
// level writes: the change is seen at the direction write's time, and the
// new level one access later.
TEST_F(SingleGroup, InputLineDrivesItsOldLatchUntilTheLevelWrite)
{
	prepare(3, input_high); // latch low, pin pulled high
	std::vector<std::pair<sim::Nanos, bool>> seen;
	sim::Watch watch = gpio->pin(3).watch([&](const sim::GpioPin &p) {
		if (p.is_output())
			seen.emplace_back(host.clock.now(), p.level());
	});
	sim::Nanos t0 = host.clock.now();
	sim::Nanos a = host.ports.access_cost;

	MODULE_FN(gpio_controlz)(3, GPIO_HI);

	EXPECT_THAT(seen, ElementsAre(std::pair{t0 + 3 * a, false}, std::pair{t0 + 5 * a, true}));
}

// --- gpio_directionz ---------------------------------------------------------

struct DirectionzCase {
	const char *name;
	uchar gpio_bit;
	int direction;
	Line before;
	bool input; // the line's direction afterwards
};

void PrintTo(const DirectionzCase &c, std::ostream *os) { *os << c.name; }

class Directionz : public SingleGroup, public ::testing::WithParamInterface<DirectionzCase> {};

TEST_P(Directionz, SelectsThenSetsTheDirectionAndNeverTouchesTheLevel)
{
	const DirectionzCase &c = GetParam();
	int line = c.gpio_bit % 32;
	GroupRegs r = prepare(line, c.before);
	std::uint32_t latch = gpio->lvl_latch(0);

	EXPECT_EQ(MODULE_FN(gpio_directionz)(c.gpio_bit, static_cast<gpio_dir>(c.direction)), 0);

	EXPECT_THAT(block_accesses(),
		    ElementsAre(in(USE_SEL, r.use_sel), out(USE_SEL, with_bit(r.use_sel, line, true)),
				in(IO_SEL, r.io_sel), out(IO_SEL, with_bit(r.io_sel, line, c.input))));
	expect_no_pause(4);
	EXPECT_EQ(gpio->pin(line).is_input(), c.input);
	EXPECT_EQ(gpio->lvl_latch(0), latch);
}

INSTANTIATE_TEST_SUITE_P(
	Lines, Directionz,
	::testing::Values(DirectionzCase{"output_made_input", 3, GPIO_IN, output_low, true},
			  DirectionzCase{"input_made_output_drives_its_latch", 3, GPIO_OUT, input_low, false},
			  DirectionzCase{"native_line_made_input", 2, GPIO_IN, native_input, true},
			  DirectionzCase{"input_kept_input_still_writes", 4, GPIO_IN, input_high, true},
			  DirectionzCase{"a_direction_other_than_in_makes_an_output", 3, 5, input_high, false},
			  DirectionzCase{"gpio_bit_35_is_line_3", 35, GPIO_IN, output_high, true}),
	testing_support::ByName());

// --- gpio_read_writez, read mode ----------------------------------------------

struct SampleCase {
	const char *name;
	uchar gpio_bit;
	Line before;
	std::uint32_t others_lvl; // GP_LVL of the other 31 lines
	Ulong reported;
};

void PrintTo(const SampleCase &c, std::ostream *os) { *os << c.name; }

class Sample : public SingleGroup, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(Sample, SamplesTheLevelThenTurnsTheLineInput)
{
	const SampleCase &c = GetParam();
	int line = c.gpio_bit % 32;
	GroupRegs r = prepare(line, c.before, {background.use_sel, background.io_sel, c.others_lvl});
	volatile Ulong data = 0xDEADBEEF;

	EXPECT_EQ(MODULE_FN(gpio_read_writez)(c.gpio_bit, 1, &data), 0);

	EXPECT_EQ(data, c.reported);
	EXPECT_THAT(block_accesses(),
		    ElementsAre(in(USE_SEL, r.use_sel), out(USE_SEL, with_bit(r.use_sel, line, true)),
				in(IO_SEL, r.io_sel), in(LVL, r.lvl), out(IO_SEL, with_bit(r.io_sel, line, true))));
	expect_no_pause(5);
	EXPECT_TRUE(gpio->pin(line).is_gpio());
	EXPECT_TRUE(gpio->pin(line).is_input());
	EXPECT_EQ(gpio->pin(line).level(), c.before.pin);
}

INSTANTIATE_TEST_SUITE_P(
	Lines, Sample,
	::testing::Values(
		SampleCase{"input_high_among_low_lines", 3, input_high, 0x00000000, 1},
		SampleCase{"input_low_among_high_lines", 3, input_low, 0xFFFFFFFF, 0},
		SampleCase{"input_high_on_line_31", 31, input_high, 0x00000000, 1},
		// An output held against the pin: the report is what it drove.
		SampleCase{"output_high_reports_high_though_the_pin_is_low", 3, {true, false, true, false}, 0, 1},
		SampleCase{
			"output_low_reports_low_though_the_pin_is_high", 3, {true, false, false, true}, 0xFFFFFFFF, 0},
		SampleCase{"gpio_bit_35_is_line_3", 35, input_high, 0x96969696, 1}),
	testing_support::ByName());

TEST_F(SingleGroup, ModesOtherThanReadTouchNothingAndFail)
{
	for (uchar rd_wr : {0, 2, 255}) {
		SCOPED_TRACE(testing::Message() << "rd_wr " << int(rd_wr));
		prepare(3, output_low);
		volatile Ulong data = 1;

		EXPECT_EQ(MODULE_FN(gpio_read_writez)(3, rd_wr, &data), 1);

		EXPECT_EQ(data, 1u);
		expect_no_pause(0);
		EXPECT_TRUE(gpio->pin(3).is_output());
		EXPECT_FALSE(gpio->pin(3).driven_level());
	}
}

} // namespace
