// SPDX-License-Identifier: MIT OR GPL-2.0
// The controller's protocol on its own, without a line: commands, frames in
// windows of eight, flow control, reset and start-up, and the fault modes,
// driven the way a program on a socket drives it.
#include "support/case_names.h"

#include "sim/models/scc_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace sim;
using Bytes = std::vector<std::uint8_t>;
using Fault = SccPeer::Fault;
using ::testing::ElementsAre;

namespace {

constexpr Nanos char_time = 1'145'833;

Bytes numbered(std::size_t len)
{
	Bytes data(len - 4);
	for (std::size_t i = 0; i < data.size(); ++i)
		data[i] = static_cast<std::uint8_t>(0x10 + i);
	return SccPeer::frame(0xA5, 0x01, data, 0x5A);
}

// Drives a peer as a line does: asks for a byte whenever the transmitter is
// free (one character time after the last), sleeps until wakeup() when
// there is none, and answers a window that waits with one 0x64 (-1 in the
// transcript) after `fc_delay`.
struct Transcript {
	std::vector<int> events;
	std::vector<Nanos> times;
};

Transcript drive(SccPeer &peer, Nanos t, std::size_t limit = 40, Nanos fc_delay = us(500))
{
	Transcript out;
	std::size_t flow_controls = 0;
	while (out.times.size() < limit) {
		if (std::optional<std::uint8_t> b = peer.next_byte(t)) {
			out.events.push_back(*b);
			out.times.push_back(t);
			t += char_time;
			continue;
		}
		if (std::optional<Nanos> w = peer.wakeup(); w && *w > t) {
			t = *w;
			continue;
		}
		if (peer.state() == SccPeer::State::answering && flow_controls < 40) {
			t += fc_delay;
			peer.received(t, SccPeer::flow_control_byte);
			out.events.push_back(-1);
			out.times.push_back(t);
			++flow_controls;
			continue;
		}
		break;
	}
	return out;
}

std::vector<int> frame_events(const Bytes &frame)
{
	std::vector<int> e;
	for (std::size_t i = 0; i < frame.size(); ++i) {
		e.push_back(frame[i]);
		if ((i + 1) % 8 == 0 && i + 1 != frame.size())
			e.push_back(-1);
	}
	return e;
}

// --- commands and frames -------------------------------------------------------------

class Windows : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Windows, EachLaterWindowWaitsForAFlowControlByteAndNoneFollowsTheLast)
{
	SccPeer peer;
	const Bytes frame = numbered(GetParam());
	peer.script({0xC0, 0x01}, frame, true);
	peer.received(0, 0xC0);
	peer.received(ms(1), 0x01);

	Transcript t = drive(peer, ms(1), 400);

	EXPECT_EQ(t.events, frame_events(frame));
	EXPECT_EQ(peer.state(), SccPeer::State::listening);
	EXPECT_EQ(peer.flow_controls(), SccPeer::flow_controls_for(frame.size()));
	ASSERT_EQ(peer.commands().size(), 1u);
	EXPECT_EQ(peer.commands()[0].complete, ms(1)) << "complete by length, no gap";
	peer.received(ms(900), SccPeer::flow_control_byte);
	EXPECT_EQ(peer.stray_flow_controls(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Windows, ::testing::Values(4, 8, 9, 16, 17, 259),
			 [](const auto &info) { return "frame_of_" + std::to_string(info.param) + "_bytes"; });

TEST(SccPeer, ItsTurnaroundDelaysTheFrameAndEachWindowAfterAFlowControlByte)
{
	SccPeer peer;
	peer.answer_delay = us(500);
	peer.window_delay = us(700);
	const Bytes frame = numbered(9);
	peer.script({0xC0}, frame, true);
	peer.received(ms(1), 0xC0);

	Transcript t = drive(peer, ms(1), 400, us(100));

	EXPECT_EQ(t.events, frame_events(frame));
	ASSERT_EQ(t.times.size(), 10u);
	EXPECT_EQ(t.times[0], ms(1) + us(500)) << "the first byte, a turnaround after the command";
	EXPECT_EQ(t.times[8], t.times[7] + char_time + us(100)) << "the flow-control byte";
	EXPECT_EQ(t.times[9], t.times[8] + us(700)) << "the last window, a turnaround after it";
}

TEST(SccPeer, ACommandEndsAfterAnIdleGapNotBetweenItsBytes)
{
	SccPeer peer;
	// Bytes 1.5 ms apart, each 1.15 ms on the line: the line is idle for
	// only 0.35 ms between them, and busy from each start bit.
	peer.received(ms(1), 0x01);
	peer.line_busy(ms(1) + us(350));
	EXPECT_FALSE(peer.wakeup()) << "nothing to time while a character arrives";
	EXPECT_FALSE(peer.next_byte(ms(2) + us(100)));
	peer.received(ms(2) + us(500), 0x02);
	EXPECT_EQ(peer.wakeup(), ms(2) + us(500) + peer.command_gap);
	EXPECT_FALSE(peer.next_byte(ms(3) + us(499)));

	EXPECT_EQ(peer.next_byte(ms(3) + us(500)), 0x80) << "the default frame's first byte";
	ASSERT_EQ(peer.commands().size(), 1u);
	EXPECT_EQ(peer.commands()[0].bytes, (Bytes{0x01, 0x02}));
	EXPECT_EQ(peer.commands()[0].frame, SccPeer::default_frame({0x01, 0x02}));
}

TEST(SccPeer, TheDefaultFrameEchoesTheCommandWithASum)
{
	EXPECT_EQ(SccPeer::default_frame({0x01, 0x02, 0x03}), (Bytes{0x80, 0x01, 0x03, 0x01, 0x02, 0x03, 0x8A}));
	const Bytes frame = SccPeer::default_frame(Bytes(260, 0x01));
	EXPECT_EQ(frame.size(), 259u) << "255 data bytes at most";
	EXPECT_EQ(frame[2], 0xFF);
}

TEST(SccPeer, FlowControlIsNeverTheStartOfACommandButMayBeInsideOne)
{
	SccPeer peer;
	peer.received(0, SccPeer::flow_control_byte);
	EXPECT_EQ(peer.stray_flow_controls(), 1u);
	EXPECT_FALSE(peer.wakeup());

	peer.received(ms(1), 0x07);
	peer.received(ms(2), SccPeer::flow_control_byte);
	EXPECT_TRUE(peer.next_byte(ms(10)));
	EXPECT_EQ(peer.commands().at(0).bytes, (Bytes{0x07, 0x64}));
}

TEST(SccPeer, ANewCommandCutsAFrameShort)
{
	SccPeer peer;
	peer.script({0x01}, numbered(20), true);
	peer.received(0, 0x01);
	Transcript first = drive(peer, 0, 8);
	ASSERT_EQ(first.events.size(), 8u);

	peer.received(ms(20), 0x02);
	EXPECT_EQ(peer.abandoned(), 1u);
	EXPECT_EQ(peer.next_byte(ms(22)), 0x80);
	EXPECT_EQ(peer.commands().back().bytes, Bytes{0x02});
}

TEST(SccPeer, HeldInResetItIgnoresEverythingAndAfterReleaseItSaysItsStartUpBytes)
{
	SccPeer peer;
	peer.inject({0x01, 0x02});
	peer.hold_in_reset(ms(1));
	EXPECT_FALSE(peer.next_byte(ms(1)));
	peer.received(ms(2), 0x03);
	EXPECT_FALSE(peer.wakeup());
	EXPECT_TRUE(peer.commands().empty());

	peer.release_reset(ms(100));
	EXPECT_EQ(peer.wakeup(), ms(100) + peer.startup_delay);
	EXPECT_FALSE(peer.next_byte(ms(119)));
	Transcript t = drive(peer, ms(120));
	EXPECT_THAT(t.events, ElementsAre(0x00, 0x52, 0x44, 0x59)) << "the injected bytes died with the reset";
	EXPECT_EQ(t.times.front(), ms(120));
	EXPECT_EQ(peer.state(), SccPeer::State::listening);
}

// --- fault modes -----------------------------------------------------------------------

struct FaultCase {
	const char *name;
	SccPeer::FaultMode fault;
	std::function<std::vector<int>(const Bytes &)> events;
	// When frame byte `late` goes out, if one is late: `at` after the command.
	std::optional<std::pair<std::size_t, Nanos>> late;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, ShapeTheAnswerAsNamed)
{
	const FaultCase &c = GetParam();
	SccPeer peer;
	const Bytes frame = numbered(16);
	peer.script({0x01}, frame, true);
	peer.fault = c.fault;
	peer.received(0, 0x01);

	Transcript t = drive(peer, 0, 30);

	EXPECT_EQ(t.events, c.events(frame));
	if (c.late) {
		std::size_t k = 0;
		for (std::size_t sent = 0; k < t.events.size(); ++k)
			if (t.events[k] >= 0 && sent++ == c.late->first)
				break;
		ASSERT_LT(k, t.times.size());
		EXPECT_EQ(t.times[k], c.late->second);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Modes, Faults,
	::testing::Values(FaultCase{"none", {}, frame_events, {}},
			  FaultCase{"silent", {Fault::silent}, [](const Bytes &) { return std::vector<int>{}; }, {}},
			  FaultCase{
				  "first_byte_late", {Fault::first_byte_late, 0, ms(20)}, frame_events, {{0, ms(20)}}},
			  // Byte 10 waits 20 ms after the moment it was due; the rest follow it.
			  FaultCase{"byte_late",
				    {Fault::byte_late, 10, ms(20)},
				    frame_events,
				    {{10, 10 * char_time + us(500) + ms(20)}}},
			  // No delay at all: byte 10 goes when it is due, as in a healthy frame.
			  FaultCase{"byte_late_by_nothing",
				    {Fault::byte_late, 10, 0},
				    frame_events,
				    {{10, 10 * char_time + us(500)}}},
			  // Byte 5 is skipped but counted: its window ends after seven.
			  FaultCase{"byte_missing",
				    {Fault::byte_missing, 5},
				    [](const Bytes &f) {
					    std::vector<int> e = frame_events(f);
					    e.erase(e.begin() + 5);
					    return e;
				    },
				    {}},
			  FaultCase{"extra_byte",
				    {Fault::extra_byte, 0, 0, 0x3C},
				    [](const Bytes &f) {
					    std::vector<int> e = frame_events(f);
					    e.push_back(0x3C);
					    return e;
				    },
				    {}},
			  FaultCase{"ignore_flow_control",
				    {Fault::ignore_flow_control},
				    [](const Bytes &f) { return std::vector<int>(f.begin(), f.end()); },
				    {}},
			  // The frame, then anything, until the transcript's limit of 30.
			  FaultCase{"babble",
				    {Fault::babble},
				    [](const Bytes &f) {
					    std::vector<int> e(f.begin(), f.end());
					    for (int i = 0; e.size() < 30; ++i)
						    e.push_back(i);
					    return e;
				    },
				    {}}),
	testing_support::ByName());

} // namespace
