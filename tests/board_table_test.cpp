// SPDX-License-Identifier: MIT OR GPL-2.0
// The tables that name boards and fault modes: what a user types finds the
// right row, every row's arguments parse with their defaults and limits, and
// a name that is not there is refused with the ones that are.
#include "support/case_names.h"

#include "sim/boards/board_table.h"
#include "sim/models/i2c_controller.h"
#include "sim/models/serial_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

namespace {

using ::testing::HasSubstr;

TEST(BoardTable, EachNameAndAliasFindsItsBoardAndNoNameIsTwice)
{
	std::set<std::string> seen;
	for (const sim::BoardInfo &b : sim::boards())
		for (const std::string &n : b.names()) {
			EXPECT_TRUE(seen.insert(n).second) << n << " names two boards";
			EXPECT_EQ(sim::board_named(n), &b) << n;
		}
	EXPECT_EQ(sim::board_named("pelna"), sim::board_named("uart"));
	EXPECT_EQ(sim::board_named("sm"), sim::board_named("vask"));
	EXPECT_EQ(sim::board_named("other"), nullptr);
	EXPECT_EQ(sim::no_board().link, sim::Link::none);
	EXPECT_FALSE(sim::no_board().has_controller());
}

TEST(BoardTable, TheFlagsAreTheOnesTheModuleReads)
{
	EXPECT_EQ(sim::board_named("pelna")->flags.pelna, 1);
	EXPECT_EQ(sim::board_named("pelna")->flags.sm, 0);
	EXPECT_EQ(sim::board_named("sm")->flags.pelna, 0);
	EXPECT_EQ(sim::board_named("sm")->flags.sm, 1);
	// A board attached sets them on the host.
	for (const char *name : {"pelna", "sm"}) {
		sim::Host host;
		const sim::BoardInfo &b = *sim::board_named(name);
		auto attached = b.attach(host);
		EXPECT_EQ(platform_is_pelna, b.flags.pelna) << name;
		EXPECT_EQ(platform_is_sm, b.flags.sm) << name;
	}
}

// What a row says of a board's lines is what its board traces: a line the
// row names but the board lacks would leave the timeline showing raw levels,
// or a control line without its meaning.
TEST(BoardTable, EveryLineARowNamesIsOneItsBoardTraces)
{
	for (const sim::BoardInfo &b : sim::boards()) {
		if (!b.attach)
			continue;
		SCOPED_TRACE(b.name);
		sim::Host host;
		host.trace.enabled = true;
		auto attached = b.attach(host);
		auto traced = [&](const std::string &line) {
			for (const sim::Trace::Signal &s : host.trace.signals())
				if (s.scope + "." + s.name == line)
					return true;
			return false;
		};
		EXPECT_FALSE(b.trace.decoded.empty());
		for (const char *line : b.trace.decoded)
			EXPECT_TRUE(traced(line)) << line;
		for (const sim::LineMeaning &m : b.trace.lines)
			EXPECT_TRUE(traced(m.line)) << m.line;
		for (const sim::SerialWire *w : attached->wires())
			EXPECT_TRUE(traced(w->scope() + "." + w->name())) << w->name();
	}
}

struct ParseCase {
	const char *name;
	const char *board;
	const char *text;
	const char *mode;                  // the row chosen; null: refused
	std::vector<unsigned long> values; // with a row
	const char *message;               // when refused: a part of the message
};

class FaultParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FaultParsing, ChoosesTheRowWithItsValuesOrSaysWhy)
{
	const ParseCase &c = GetParam();
	const std::vector<const sim::FaultRow *> &modes = sim::board_named(c.board)->faults;
	auto r = sim::parse_fault(modes, c.text);
	if (c.mode) {
		ASSERT_TRUE(std::holds_alternative<sim::FaultChoice>(r)) << std::get<std::string>(r);
		const sim::FaultChoice &f = std::get<sim::FaultChoice>(r);
		EXPECT_STREQ(modes[f.mode]->name, c.mode);
		EXPECT_EQ(f.values, c.values);
	} else {
		ASSERT_TRUE(std::holds_alternative<std::string>(r));
		EXPECT_THAT(std::get<std::string>(r), HasSubstr(c.message));
	}
}

INSTANTIATE_TEST_SUITE_P(
	All, FaultParsing,
	::testing::Values(
		ParseCase{"silent", "pelna", "silent", "silent", {}, nullptr},
		ParseCase{"late first byte by default", "pelna", "first-byte-late", "first-byte-late", {20}, nullptr},
		ParseCase{"late byte by default", "pelna", "byte-late:3", "byte-late", {3, 20}, nullptr},
		ParseCase{"late byte and its delay", "pelna", "byte-late:3:7", "byte-late", {3, 7}, nullptr},
		ParseCase{"extra byte by default", "pelna", "extra-byte", "extra-byte", {0x00}, nullptr},
		ParseCase{"extra byte with 0x", "pelna", "extra-byte:0xA5", "extra-byte", {0xA5}, nullptr},
		ParseCase{"extra byte bare hex", "pelna", "extra-byte:7f", "extra-byte", {0x7F}, nullptr},
		ParseCase{"nack by default", "sm", "nack-at-byte", "nack-at-byte", {0}, nullptr},
		ParseCase{"nack at 2", "sm", "nack-at-byte:2", "nack-at-byte", {2}, nullptr},
		// Binary digits from the 0 on SDA, kept behind a 1: 0101 is 0b1101.
		ParseCase{"rest of a byte", "sm", "stuck-in-read-byte:0101", "stuck-in-read-byte", {0b1101}, nullptr},
		ParseCase{"the 0 alone", "sm", "stuck-in-read-byte:0", "stuck-in-read-byte", {1}, nullptr},
		ParseCase{"eight digits", "sm", "stuck-again:01111111", "stuck-again", {0xFF}, nullptr},
		ParseCase{"SCL timeout by default", "sm", "scl-low-timeout", "scl-low-timeout", {25}, nullptr},
		// Refused: a required argument missing, one too many, not a number, too large.
		ParseCase{
			"required position missing", "pelna", "byte-late", nullptr, {}, "expected byte-late:POS[:MS]"},
		ParseCase{"one argument too many", "pelna", "silent:1", nullptr, {}, "expected silent"},
		ParseCase{"position not a number", "pelna", "byte-missing:x", nullptr, {}, "expected byte-missing:POS"},
		ParseCase{"position past the frame", "pelna", "byte-missing:259", nullptr, {}, "at most 258"},
		ParseCase{"extra byte over 0xFF", "pelna", "extra-byte:100", nullptr, {}, "HH in hex, at most 255"},
		ParseCase{"negative byte", "sm", "nack-at-byte:-1", nullptr, {}, "expected nack-at-byte[:K]"},
		ParseCase{"more pulses than a byte", "sm", "sda-held-low:10", nullptr, {}, "K, at most 9"},
		ParseCase{
			"bits from a 1", "sm", "stuck-in-read-byte:1010", nullptr, {}, "BITS in binary, 1 to 8 digits"},
		ParseCase{"nine digits", "sm", "stuck-in-read-byte:010101010", nullptr, {}, "the first 0"},
		ParseCase{
			"not binary", "sm", "stuck-in-read-byte:0120", nullptr, {}, "expected stuck-in-read-byte:BITS"},
		ParseCase{"no bits", "sm", "stuck-in-read-byte:", nullptr, {}, "expected stuck-in-read-byte:BITS"},
		ParseCase{"SCL timeout of nothing", "sm", "scl-low-timeout:0", nullptr, {}, "MS, 1 to 1000"},
		// An unknown name lists the valid ones.
		ParseCase{"unknown name",
			  "sm",
			  "silent",
			  nullptr,
			  {},
			  "no fault 'silent' on this controller; it has: absent, "
			  "nack-at-byte, held-in-reset"},
		ParseCase{"empty name", "pelna", "", nullptr, {}, "it has: silent, first-byte-late, byte-late"}),
	testing_support::ByName());

TEST(FaultTables, TheSyntaxShowsWhatMayBeLeftOut)
{
	std::vector<std::string> pelna, sm;
	for (const sim::FaultRow *f : sim::board_named("pelna")->faults)
		pelna.push_back(f->syntax());
	for (const sim::FaultRow *f : sim::board_named("sm")->faults)
		sm.push_back(f->syntax());
	EXPECT_THAT(pelna,
		    ::testing::ElementsAre("silent", "first-byte-late[:MS]", "byte-late:POS[:MS]", "byte-missing:POS",
					   "extra-byte[:HH]", "ignore-flow-control", "babble", "wrong-format",
					   "parity-error:POS", "framing-error:POS", "unpaced-parity-error:POS",
					   "break:POS", "no-uart", "config-read-fails"));
	EXPECT_THAT(sm, ::testing::ElementsAre("absent", "nack-at-byte[:K]", "held-in-reset", "sda-held-low[:K]",
					       "stuck-in-read-byte:BITS", "stuck-again:BITS", "scl-low-timeout[:MS]",
					       "config-read-fails"));
}

} // namespace
