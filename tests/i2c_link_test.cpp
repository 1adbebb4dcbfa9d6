// SPDX-License-Identifier: MIT OR GPL-2.0
// The bit-banged I2C link against the board's bus and controller models:
// what goes on the wire, what the controller receives and answers, the
// durations on the virtual clock, the controller's reset, and every failure
// path with its log lines.
#include "support/case_names.h"
#include "support/sm_board_fixture.h"

#include "glent/glent.h"
#include "glent/ich_gpio.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

using namespace testing_support;
using glent::bitbang_i2c_read_bit;
using glent::bitbang_i2c_read_sda_bit;
using glent::bitbang_i2c_scl_high;
using glent::bitbang_i2c_scl_low;
using glent::bitbang_i2c_send_start;
using glent::bitbang_i2c_send_stop;
using glent::bitbang_i2c_set_sda_input;
using glent::gpio_controlz;
using glent::uchar;
using glent::vask_glent_ovk_reset;
using sim::I2cBusEvent;
using sim::I2cController;
using sim::Nanos;
using sim::us;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Lines = std::vector<std::string>;

namespace {

std::vector<bool> bits_of(std::uint8_t b)
{
	std::vector<bool> v;
	for (int i = 7; i >= 0; --i)
		v.push_back((b >> i) & 1);
	return v;
}

// The bus as a protocol view: "S", "W71+", "A5+", "R71-", "P".
std::vector<std::string> protocol(const sim::I2cDecoder &decoder)
{
	std::vector<std::string> out;
	for (const I2cBusEvent &e : decoder.events()) {
		char s[16];
		switch (e.kind) {
		case I2cBusEvent::Kind::start: out.emplace_back("S"); break;
		case I2cBusEvent::Kind::stop: out.emplace_back("P"); break;
		case I2cBusEvent::Kind::byte:
			if (e.address)
				std::snprintf(s, sizeof s, "%c%02X%c", e.value & 1 ? 'R' : 'W', e.value >> 1,
					      e.ack ? '+' : '-');
			else
				std::snprintf(s, sizeof s, "%02X%c", e.value, e.ack ? '+' : '-');
			out.emplace_back(s);
			break;
		}
	}
	return out;
}

std::vector<std::string> write_frame(const Bytes &bytes)
{
	std::vector<std::string> f{"S", "W71+"};
	for (std::uint8_t b : bytes) {
		char s[8];
		std::snprintf(s, sizeof s, "%02X+", b);
		f.emplace_back(s);
	}
	f.emplace_back("P");
	return f;
}

class I2cLink : public SmBoardTest {
protected:
	// The clock pulses after the first START; START's own SCL high phase
	// comes before it.
	std::vector<sim::I2cClockPulse> frame_clocks()
	{
		std::vector<sim::I2cClockPulse> out;
		const std::vector<I2cBusEvent> &events = decoder().events();
		if (events.empty() || events[0].kind != I2cBusEvent::Kind::start)
			return out;
		for (const sim::I2cClockPulse &p : decoder().clocks())
			if (p.rise > events[0].time)
				out.push_back(p);
		return out;
	}

	// Bytes the module sends, the address first: each one whose last bit is 1
	// meets the controller's ACK while SDA is still driven high, from the
	// controller's data hold time after the eighth falling edge of SCL until
	// the ACK clock lets SDA go.
	void expect_contention_only_after_a_one(const std::vector<std::uint8_t> &sent)
	{
		std::vector<sim::I2cClockPulse> clocks = frame_clocks();
		std::vector<sim::I2cContention> expected;
		for (std::size_t j = 0; j < sent.size(); ++j)
			if (sent[j] & 1) {
				ASSERT_GT(clocks.size(), 9 * j + 7);
				// SCL low's access and wait, then three accesses of
				// gpio_directionz before the one that makes SDA an input.
				const sim::Nanos hold = controller().data_hold;
				expected.push_back(
					{clocks[9 * j + 7].fall + hold, us(100) + 4 * host.ports.access_cost - hold});
			}
		ASSERT_EQ(bus().contentions().size(), expected.size());
		for (std::size_t i = 0; i < expected.size(); ++i) {
			EXPECT_EQ(bus().contentions()[i].start, expected[i].start) << "contention " << i;
			EXPECT_EQ(bus().contentions()[i].length, expected[i].length) << "contention " << i;
			EXPECT_TRUE(decoder().ack_handover(bus().contentions()[i])) << "contention " << i;
		}
	}
};

// --- the wire ----------------------------------------------------------------

struct WireCase {
	const char *name;
	bool read;
	std::vector<std::uint8_t> sent; // by the module, address first
};

void PrintTo(const WireCase &c, std::ostream *os) { *os << c.name; }

class Wire : public I2cLink, public ::testing::WithParamInterface<WireCase> {};

TEST_P(Wire, BitsGoOutMsbFirstSetBeforeTheRiseAndHeldAfterTheFall)
{
	const WireCase &c = GetParam();
	boot();
	uchar rx[4];
	ASSERT_EQ(c.read ? i2c_read(rx) : i2c_write(Bytes(c.sent.begin() + 1, c.sent.end())), 0);

	std::vector<sim::I2cClockPulse> clocks = frame_clocks();
	sim::Trace::SignalId sda = host.trace.find("i2c", "sda");
	ASSERT_GE(sda, 0);
	for (std::size_t j = 0; j < c.sent.size(); ++j) {
		std::vector<bool> bits = bits_of(c.sent[j]);
		for (std::size_t i = 0; i < 8; ++i) {
			const sim::I2cClockPulse &p = clocks.at(9 * j + i);
			EXPECT_EQ(p.sda, static_cast<bool>(bits[i])) << "byte " << j << " bit " << i;
			// The level stands 100 us before SCL rises and 200 us after it
			// falls, but for the eighth bit, whose ACK clock follows.
			Nanos from = p.rise - us(100), to = i < 7 ? p.fall + us(200) : p.fall;
			for (const sim::Trace::Change &ch : host.trace.changes())
				if (ch.signal == sda && ch.time > from && ch.time < to)
					ADD_FAILURE() << "SDA changed at " << ch.time << " around bit " << i
						      << " of byte " << j;
		}
		EXPECT_FALSE(clocks.at(9 * j + 8).sda) << "ACK of byte " << j;
	}

	// START: SDA falls one settling wait after SCL rose, SCL falls one wait
	// later, and the first bit has only two waits of SCL low.  STOP: SDA
	// rises one wait after SCL rose.
	const Nanos ac = host.ports.access_cost;
	const std::vector<I2cBusEvent> &events = decoder().events();
	ASSERT_EQ(events.front().kind, I2cBusEvent::Kind::start);
	ASSERT_EQ(events.back().kind, I2cBusEvent::Kind::stop);
	const std::vector<sim::I2cClockPulse> &all = decoder().clocks();
	auto pulse_around = [&](Nanos t) {
		auto it = std::find_if(all.begin(), all.end(), [t](const sim::I2cClockPulse &p) {
			return p.rise < t && (p.fall == 0 || p.fall > t);
		});
		return it == all.end() ? sim::I2cClockPulse{} : *it;
	};
	const sim::I2cClockPulse start_pulse = pulse_around(events.front().time);
	EXPECT_EQ(events.front().time - start_pulse.rise, us(100) + 6 * ac);
	EXPECT_EQ(start_pulse.fall - events.front().time, us(100) + 10 * ac);
	EXPECT_EQ(clocks.front().rise - start_pulse.fall, us(200) + 12 * ac);
	EXPECT_EQ(events.back().time - pulse_around(events.back().time).rise, us(100) + 6 * ac);
	expect_idle_and_in_time();
}

INSTANTIATE_TEST_SUITE_P(Bytes, Wire,
			 ::testing::Values(WireCase{"write_address", false, {0xE2}},
					   WireCase{"read_address", true, {0xE3}},
					   WireCase{"data_A5", false, {0xE2, 0xA5}}),
			 testing_support::ByName());

// How START begins, from the idle bus: SCL goes low first and stays low for
// two settling waits, and SDA is raised only while SCL is low, so that
// raising it can never be taken for a STOP.  The GP_LVL writes tell what the
// module drives even where the level does not change on the wire (SDA's
// latch is high already), which is how a module that raised SDA before
// pulling SCL low would show.
TEST_F(I2cLink, StartPullsSclLowForTwoSettlingWaitsAndRaisesSdaOnlyWhileItIsLow)
{
	boot();
	ASSERT_EQ(MODULE_FN(bitbang_i2c_send_start)(), 0);

	const std::uint16_t lvl = board->bridge().decoded_base() + 0x0C;
	struct LevelWrite {
		Nanos time;
		bool scl, sda;
	};
	std::vector<LevelWrite> writes;
	for (const sim::PortAccess &a : host.ports.log())
		if (a.dir == sim::Dir::out && a.port == lvl)
			writes.push_back({a.time, ((a.value >> sim::SmBoard::scl_gpio) & 1) != 0,
					  ((a.value >> sim::SmBoard::sda_gpio) & 1) != 0});
	ASSERT_EQ(writes.size(), 4u);
	const std::vector<std::pair<bool, bool>> expected{{false, true}, {false, true}, {true, true}, {true, false}};
	for (std::size_t i = 0; i < writes.size(); ++i)
		EXPECT_EQ(std::pair(writes[i].scl, writes[i].sda), expected[i]) << "GP_LVL write " << i;
	// SCL low's level write and wait, SDA high's six accesses and wait, and
	// the five accesses of SCL high before its level write.
	const Nanos ac = host.ports.access_cost;
	EXPECT_EQ(writes[2].time - writes[0].time, us(200) + 12 * ac);
	EXPECT_TRUE(decoder().events().size() == 1 && decoder().events()[0].kind == I2cBusEvent::Kind::start)
		<< "one START and no STOP";
}

// The bus analyser knows when the master samples SDA (a read of GP_LVL with
// SDA an input that is no read-modify-write), and flags a sample taken while
// SCL is low; the reads of GP_LVL inside each level change are not samples.
TEST_F(I2cLink, TheAnalyserFlagsASampleOfSdaWhileSclIsLowAndNoOther)
{
	boot();
	MODULE_FN(bitbang_i2c_scl_low)(); // one whole clock pulse first
	MODULE_FN(bitbang_i2c_scl_high)();
	MODULE_FN(bitbang_i2c_scl_low)();
	MODULE_FN(bitbang_i2c_set_sda_input)();
	ASSERT_EQ(decoder().clocks().size(), 1u);
	const Nanos fell = decoder().clocks().back().fall;
	MODULE_FN(bitbang_i2c_read_sda_bit)(); // too early
	MODULE_FN(bitbang_i2c_scl_high)();
	MODULE_FN(bitbang_i2c_read_sda_bit)(); // in time
	MODULE_FN(bitbang_i2c_scl_low)();

	const std::vector<sim::I2cTimingViolation> &v = board->analyser().violations();
	ASSERT_EQ(v.size(), 1u);
	EXPECT_STREQ(v[0].rule, sim::I2cAnalyser::sample_while_scl_low);
	EXPECT_GT(v[0].time, fell);
	EXPECT_EQ(v[0].actual, v[0].time - fell);
}

// --- lines -------------------------------------------------------------------

struct LineCase {
	const char *fn;
	int gpio;    // the pin it acts on
	bool output; // the pin afterwards
	bool level;  // what an output pin drives afterwards
	bool waits;  // one settling wait after the level is written
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.fn; }

class LinePrimitive : public I2cLink, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LinePrimitive, LevelChangesSettleAndTurnsWriteNoLevel)
{
	const LineCase &c = GetParam();
	boot();
	// SDA starts an input: a level change makes it an output, a turn to
	// output drives the GP_LVL latch it already had (high, pulled up).
	ASSERT_TRUE(board->sda().is_input());
	auto *fn = reinterpret_cast<int (*)()>(host.loader.symbol(c.fn));
	ASSERT_NE(fn, nullptr);

	EXPECT_EQ(fn(), 0);

	const sim::GpioPin &pin = board->gpio().pin(c.gpio);
	EXPECT_EQ(pin.is_output(), c.output);
	if (c.output)
		EXPECT_EQ(pin.driven_level(), c.level);
	const std::vector<sim::PortAccess> &io = host.ports.log();
	ASSERT_FALSE(io.empty());
	const std::uint16_t lvl = board->bridge().decoded_base() + 0x0C;
	bool wrote_level = std::any_of(io.begin(), io.end(), [lvl](const sim::PortAccess &a) {
		return a.dir == sim::Dir::out && a.port == lvl;
	});
	EXPECT_EQ(wrote_level, c.waits);
	if (c.waits) {
		ASSERT_EQ(host.waits().size(), 1u);
		EXPECT_EQ(host.waits()[0].length, us(100));
		EXPECT_EQ(host.waits()[0].time, io.back().time + host.ports.access_cost)
			<< "the wait follows the change";
		EXPECT_EQ(io.back().port, lvl);
	} else {
		EXPECT_TRUE(host.waits().empty());
	}
}

INSTANTIATE_TEST_SUITE_P(Primitives, LinePrimitive,
			 ::testing::Values(LineCase{"bitbang_i2c_scl_high", 2, true, true, true},
					   LineCase{"bitbang_i2c_scl_low", 2, true, false, true},
					   LineCase{"bitbang_i2c_sda_high", 3, true, true, true},
					   LineCase{"bitbang_i2c_sda_low", 3, true, false, true},
					   LineCase{"bitbang_i2c_set_sda_output", 3, true, true, false},
					   LineCase{"bitbang_i2c_set_sda_input", 3, false, false, false}),
			 [](const auto &info) { return std::string(info.param.fn).substr(12); });

// A second device on the bus that holds SDA low when told to.
struct SdaPuller : sim::I2cDevice {
	void edge(sim::I2cEdge, Nanos, bool, bool) override {}
};

TEST_F(I2cLink, SdaSampleIsTheWireWhateverTheOtherLines)
{
	boot();
	SdaPuller puller;
	constexpr std::uint32_t bus_lines = 1u << 2 | 1u << 3 | 1u << 4;
	for (std::uint32_t others : {0x00000000u, 0xFFFFFFFFu})
		for (bool pulled : {false, true}) {
			// Every other line a GPIO output at the level `others` gives.
			board->gpio().set_group(0, 0xFFFFFFFF, bus_lines, others);
			bus().pull_sda(&puller, pulled);
			host.clear_waits();
			EXPECT_EQ(MODULE_FN(bitbang_i2c_read_sda_bit)(), pulled ? 0 : 1)
				<< std::hex << others << (pulled ? " pulled" : " released");
			EXPECT_TRUE(host.waits().empty());
		}
	bus().pull_sda(&puller, false);
}

// The firmware may leave SDA a GPIO output driven low.  The look at SDA
// before START must not take its own latch for a device holding the line:
// GPIO_USE_SEL and GP_IO_SEL say SDA is no input, GP_LVL is not read, and
// the transaction runs as on an idle bus, its START making SDA high first.
TEST_F(I2cLink, SdaLeftAnOutputDrivenLowByTheFirmwareIsNoDeviceHoldingIt)
{
	boot();
	sim::ChipsetGpio &gpio = board->gpio();
	const std::uint32_t sda = 1u << sim::SmBoard::sda_gpio;
	gpio.set_group(0, gpio.use_sel(0) | sda, gpio.io_sel(0) & ~sda, gpio.lvl_latch(0) & ~sda);
	ASSERT_TRUE(board->sda().is_output() && !board->sda().driven_level());
	begin();

	EXPECT_EQ(i2c_write({0xA5}), 0);

	EXPECT_TRUE(log().empty());
	ASSERT_EQ(controller().transactions().size(), 1u);
	EXPECT_EQ(controller().transactions()[0].bytes, Bytes{0xA5});
	EXPECT_EQ(elapsed(), (cost::write(1) - Cost{1, 0}).time(host.ports.access_cost));
	expect_idle_and_in_time();
}

// --- write transactions ------------------------------------------------------

struct WriteCase {
	int n;
	Nanos access_cost;
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.n << " bytes, " << c.access_cost << " ns a port access"; }

class Write : public I2cLink, public ::testing::WithParamInterface<WriteCase> {};

Bytes pattern(int n)
{
	Bytes b(static_cast<std::size_t>(n));
	for (int i = 0; i < n; ++i)
		b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 37 + (i >> 3));
	return b;
}

TEST_P(Write, ControllerReceivesExactlyTheBytesInExactlyTheTime)
{
	const WriteCase &c = GetParam();
	boot();
	host.ports.access_cost = c.access_cost;
	Bytes bytes = pattern(c.n);

	EXPECT_EQ(i2c_write(bytes), 0);

	ASSERT_EQ(controller().transactions().size(), 1u);
	const sim::I2cTransaction &tr = controller().transactions()[0];
	EXPECT_FALSE(tr.read);
	EXPECT_TRUE(tr.stopped);
	EXPECT_EQ(tr.bytes, bytes);
	EXPECT_EQ(tr.acks, std::vector<bool>(bytes.size(), true));
	EXPECT_EQ(protocol(decoder()), write_frame(bytes));
	EXPECT_TRUE(log().empty());

	EXPECT_EQ(cost::write(c.n).wait_us, 4200 + 3400 * c.n);
	EXPECT_EQ(waited(), us(4200 + 3400 * static_cast<std::uint64_t>(c.n)));
	EXPECT_EQ(host.ports.log().size(), static_cast<std::size_t>(cost::write(c.n).accesses));
	EXPECT_EQ(elapsed(), cost::write(c.n).time(c.access_cost));
	for (const sim::Wait &w : host.waits())
		EXPECT_TRUE(w.kind == sim::WaitKind::busy && w.length == us(100));

	Bytes sent{0xE2};
	sent.insert(sent.end(), bytes.begin(), bytes.end());
	expect_contention_only_after_a_one(sent);
	expect_idle_and_in_time();
}

INSTANTIATE_TEST_SUITE_P(Lengths, Write,
			 ::testing::Values(WriteCase{0, us(1)}, WriteCase{1, us(1)}, WriteCase{4, us(1)},
					   WriteCase{260, us(1)}, WriteCase{4, 0}, WriteCase{4, sim::ns(2500)}),
			 [](const auto &info) {
				 return "bytes_" + std::to_string(info.param.n) + "_access_" +
					std::to_string(info.param.access_cost) + "ns";
			 });

TEST_F(I2cLink, NegativeLengthSendsTheAddressOnly)
{
	boot();
	char none = 0;
	EXPECT_EQ(MODULE_FN(bitbang_i2c_write)(&none, -5), 0);
	EXPECT_EQ(protocol(decoder()), write_frame({}));
	EXPECT_EQ(elapsed(), cost::write(0).time(host.ports.access_cost));
}

struct NackCase {
	const char *name;
	int k;
};

void PrintTo(const NackCase &c, std::ostream *os) { *os << "NACK at byte " << c.k; }

class NackAt : public I2cLink, public ::testing::WithParamInterface<NackCase> {};

TEST_P(NackAt, StopsAtTheNackedByteAndFails)
{
	const int k = GetParam().k;
	boot();
	controller().set_fault(I2cController::Fault::nack_at_byte, k);
	Bytes bytes{0x10, 0x21, 0x32, 0x43};

	EXPECT_EQ(i2c_write(bytes), 1);

	EXPECT_THAT(log(), ElementsAre("bitbang_i2c_read_ack failed\n"));
	ASSERT_EQ(controller().transactions().size(), 1u);
	const sim::I2cTransaction &tr = controller().transactions()[0];
	EXPECT_EQ(tr.bytes, Bytes(bytes.begin(), bytes.begin() + k + 1));
	std::vector<bool> acks(static_cast<std::size_t>(k), true);
	acks.push_back(false);
	EXPECT_EQ(tr.acks, acks);
	EXPECT_TRUE(tr.stopped);

	std::vector<std::string> frame = write_frame(Bytes(bytes.begin(), bytes.begin() + k + 1));
	frame[frame.size() - 2].back() = '-';
	EXPECT_EQ(protocol(decoder()), frame);
	// STOP follows the unacknowledged byte's ACK clock at once.
	EXPECT_EQ(elapsed(), cost::write(k + 1).time(host.ports.access_cost));
	expect_idle_and_in_time();
}

INSTANTIATE_TEST_SUITE_P(Bytes, NackAt,
			 ::testing::Values(NackCase{"first", 0}, NackCase{"middle", 2}, NackCase{"last", 3}),
			 testing_support::ByName());

// --- read transactions -------------------------------------------------------

class Read : public I2cLink, public ::testing::WithParamInterface<std::array<std::uint8_t, 4>> {};

TEST_P(Read, FourBytesAckAckAckNackThenStop)
{
	const std::array<std::uint8_t, 4> answer = GetParam();
	boot();
	controller().set_answer(answer);
	uchar rx[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};

	EXPECT_EQ(i2c_read(rx), 0);

	EXPECT_THAT(rx, ElementsAre(answer[0], answer[1], answer[2], answer[3], 0x5A, 0x5A, 0x5A, 0x5A));
	ASSERT_EQ(controller().transactions().size(), 1u);
	const sim::I2cTransaction &tr = controller().transactions()[0];
	EXPECT_TRUE(tr.read);
	EXPECT_TRUE(tr.stopped);
	EXPECT_THAT(tr.bytes, ElementsAreArray(answer));
	EXPECT_THAT(tr.acks, ElementsAre(true, true, true, false));
	std::vector<std::string> frame{"S", "R71+"};
	for (int i = 0; i < 4; ++i) {
		char s[8];
		std::snprintf(s, sizeof s, "%02X%c", answer[static_cast<std::size_t>(i)], i < 3 ? '+' : '-');
		frame.emplace_back(s);
	}
	frame.emplace_back("P");
	EXPECT_EQ(protocol(decoder()), frame);
	EXPECT_TRUE(log().empty());

	EXPECT_EQ(cost::read.wait_us, 12200);
	EXPECT_EQ(waited(), us(12200));
	EXPECT_EQ(elapsed(), cost::read.time(host.ports.access_cost));
	expect_contention_only_after_a_one({0xE3});
	expect_idle_and_in_time();
}

INSTANTIATE_TEST_SUITE_P(Answers, Read,
			 ::testing::Values(std::array<std::uint8_t, 4>{0x12, 0xA5, 0x80, 0x01},
					   std::array<std::uint8_t, 4>{0x00, 0x00, 0x00, 0x00},
					   std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF},
					   std::array<std::uint8_t, 4>{0xFF, 0x00, 0xFF, 0x00}),
			 [](const auto &info) {
				 char hex[16];
				 std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", info.param[0], info.param[1],
					       info.param[2], info.param[3]);
				 return std::string("answer_") + hex;
			 });

// --- nobody answers ------------------------------------------------------------

class NoAnswer : public I2cLink, public ::testing::WithParamInterface<I2cController::Fault> {};

TEST_P(NoAnswer, WriteFailsAfterTheAddressWithItsLineAndStops)
{
	boot();
	controller().set_fault(GetParam());

	EXPECT_EQ(i2c_write({0x01, 0x02, 0x03}), 1);

	EXPECT_THAT(log(), ElementsAre("bitbang_i2c_read_ack failed\n"));
	EXPECT_EQ(protocol(decoder()), (std::vector<std::string>{"S", "W71-", "P"}));
	EXPECT_TRUE(controller().transactions().empty());
	EXPECT_TRUE(bus().contentions().empty());
	EXPECT_EQ(elapsed(), cost::write(0).time(host.ports.access_cost));
	expect_idle_and_in_time();
}

TEST_P(NoAnswer, ReadFailsSilentlyLeavingTheBufferAlone)
{
	boot();
	controller().set_fault(GetParam());
	uchar rx[4] = {0x5A, 0x6B, 0x7C, 0x8D};

	EXPECT_EQ(i2c_read(rx), 1);

	EXPECT_THAT(rx, ElementsAre(0x5A, 0x6B, 0x7C, 0x8D));
	EXPECT_TRUE(log().empty());
	EXPECT_EQ(protocol(decoder()), (std::vector<std::string>{"S", "R71-", "P"}));
	EXPECT_EQ(elapsed(), cost::write(0).time(host.ports.access_cost));
	expect_idle_and_in_time();
}

TEST_P(NoAnswer, DeviceReadAndWriteFailWithTheirLines)
{
	boot();
	controller().set_fault(GetParam());
	int fd = host.open();
	ASSERT_GE(fd, 0);
	uchar *response = module_symbol<uchar>("sc_response_msg");

	EXPECT_EQ(host.write(fd, {0xC0, 0x01}), -1);
	std::fill_n(response, 4, 0x77);
	sim::UserBuffer buf = host.user.alloc(16, 0x5A);
	EXPECT_EQ(host.read(fd, buf), -1);

	EXPECT_THAT(log(),
		    ElementsAre("bitbang_i2c_read_ack failed\n", "<2>Glent Write Failed\n", "<2>Glent Read Failed\n"));
	EXPECT_THAT(Bytes(response, response + 4), ElementsAre(0x77, 0x77, 0x77, 0x77));
	EXPECT_EQ(buf.bytes(), Bytes(16, 0x5A));
	host.close(fd);
}

INSTANTIATE_TEST_SUITE_P(Faults, NoAnswer,
			 ::testing::Values(I2cController::Fault::absent, I2cController::Fault::held_in_reset),
			 [](const auto &info) {
				 return info.param == I2cController::Fault::absent ? std::string("absent")
										   : std::string("held_in_reset");
			 });

// --- other tasks ------------------------------------------------------------------

// A transaction busy-waits for all its length (0.89 s for 260 bytes), so the
// link offers the CPU to another task between bits, with SCL low, where the
// master may stretch the clock.  Each point here gives another task 2 ms:
// the low phases grow by that, the bus timing holds, the controller takes
// every byte or gives its answer, and the contention at the ACK after a
// byte ending in 1 is as short as ever.  Between two points the module
// busy-waits at most 800 us: START and the first bit, or the NACK and STOP.
// No low phase of SCL holds two points, so none is stretched by more than
// the other task's one turn: SCL stays low at most that and the longest the
// module makes itself, 300 us and the accesses of an SDA turn and three
// level changes (after an ACK clock, up to the next byte's first rise).
struct StretchCase {
	const char *name;
	int write_bytes; // -1: the read
	std::size_t points;
};

void PrintTo(const StretchCase &c, std::ostream *os) { *os << c.name; }

class Stretched : public I2cLink, public ::testing::WithParamInterface<StretchCase> {};

TEST_P(Stretched, LowPhasesAreLongerAndNothingElseChanges)
{
	const StretchCase &c = GetParam();
	const bool read = c.write_bytes < 0;
	boot();
	controller().set_answer({0x12, 0xA5, 0x80, 0x01});
	const Nanos delay = sim::ms(2);
	host.resched_delay = delay;
	uchar rx[4] = {};
	const Bytes bytes = read ? Bytes{} : pattern(c.write_bytes);

	ASSERT_EQ(read ? i2c_read(rx) : i2c_write(bytes), 0);

	const std::vector<Nanos> &points = host.resched_points();
	EXPECT_EQ(points.size(), c.points);
	const Cost healthy = read ? cost::read : cost::write(c.write_bytes);
	EXPECT_EQ(elapsed(), healthy.time(host.ports.access_cost) + points.size() * delay);
	EXPECT_EQ(waited(), sim::us(static_cast<std::uint64_t>(healthy.wait_us))) << "the module's own waits";
	for (Nanos t : points)
		for (const sim::I2cClockPulse &p : decoder().clocks())
			EXPECT_FALSE(p.rise <= t && (p.fall == 0 || p.fall > t)) << "a point with SCL high at " << t;
	EXPECT_EQ(longest_wait_without_resched(), us(800));
	EXPECT_EQ(board->analyser().longest_scl_low(), delay + us(300) + 22 * host.ports.access_cost);

	ASSERT_EQ(controller().transactions().size(), 1u);
	const sim::I2cTransaction &tr = controller().transactions()[0];
	EXPECT_TRUE(tr.stopped);
	if (read) {
		EXPECT_THAT(rx, ElementsAre(0x12, 0xA5, 0x80, 0x01));
		expect_contention_only_after_a_one({0xE3});
	} else {
		EXPECT_EQ(tr.bytes, bytes);
		Bytes sent{0xE2};
		sent.insert(sent.end(), bytes.begin(), bytes.end());
		expect_contention_only_after_a_one(sent);
	}
	expect_idle_and_in_time();
}

// Seven points in a byte the module sends and one in its ACK clock; one in
// each bit the module reads.
INSTANTIATE_TEST_SUITE_P(Transactions, Stretched,
			 ::testing::Values(StretchCase{"write_260_bytes", 260, 261 * 8},
					   StretchCase{"write_1_byte", 1, 2 * 8}, StretchCase{"read", -1, 8 + 4 * 8}),
			 testing_support::ByName());

// A device with an SCL-low timeout (25 ms, SMBus's shortest; many
// microcontrollers' I2C peripherals have one) forgets the transaction when
// SCL stays low longer.  The module keeps SCL low longer only where it
// offers the CPU to another task, with SCL low: a task that keeps it 20 ms
// there stays under the timeout, one that keeps it 30 ms does not.  A write
// then meets a NACK and fails with its line, and so does a read that loses
// the device in its address byte; a read that loses it in the answer reads
// the SDA the device let go as ones, and returns them as a success: 0xFF is
// an answer like any other, and nothing on the bus tells it from one.
struct SclTimeoutCase {
	const char *name;
	bool read;
	Nanos delay;        // another task's turn at each rescheduling point
	bool after_address; // that task only from the address's ACK clock on
	glent_ssize_t result;
	Lines log;
	Bytes answer; // a read's
};

void PrintTo(const SclTimeoutCase &c, std::ostream *os) { *os << c.name; }

class SclTimeout : public I2cLink, public ::testing::WithParamInterface<SclTimeoutCase> {};

TEST_P(SclTimeout, AStretchPastItFailsAWriteAndSpoilsARead)
{
	const SclTimeoutCase &c = GetParam();
	boot();
	controller().set_scl_low_timeout(sim::ms(25));
	controller().set_answer({0x12, 0xA5, 0x80, 0x01});
	int fd = host.open();
	ASSERT_GE(fd, 0);
	begin();
	const Nanos ac = host.ports.access_cost;
	if (c.after_address)
		host.clock.at(t0 + (cost::start + cost::byte_out + cost::ack_in).time(ac),
			      [&] { host.resched_delay = c.delay; });
	else
		host.resched_delay = c.delay;
	sim::UserBuffer buf = host.user.alloc(4, 0x5A);

	const glent_ssize_t rc = c.read ? host.read(fd, buf) : host.write(fd, {0xA5, 0x01});

	EXPECT_EQ(rc, c.result);
	EXPECT_EQ(log(), c.log);
	const bool forgot = c.delay > sim::ms(25);
	EXPECT_EQ(controller().timeouts(), forgot ? 1u : 0u);
	if (c.read)
		EXPECT_EQ(buf.bytes(), rc == 4 ? c.answer : Bytes(4, 0x5A));
	else if (rc == 0)
		EXPECT_EQ(controller().transactions().at(0).bytes, (Bytes{0xA5, 0x01}));
	if (!forgot) {
		// Every low phase that holds a rescheduling point holds one: the
		// other task's one turn on top of the longest the module makes
		// itself (its 300 us and the accesses of an SDA turn and three
		// level changes).
		EXPECT_EQ(board->analyser().longest_scl_low(), c.delay + us(300) + 22 * ac);
		expect_idle_and_in_time();
	}
	host.close(fd);
}

INSTANTIATE_TEST_SUITE_P(
	Stretches, SclTimeout,
	::testing::Values(SclTimeoutCase{"write_under_the_timeout", false, sim::ms(20), false, 0, {}, {}},
			  SclTimeoutCase{"write_over_the_timeout",
					 false,
					 sim::ms(30),
					 false,
					 -1,
					 {"bitbang_i2c_read_ack failed\n", "<2>Glent Write Failed\n"},
					 {}},
			  SclTimeoutCase{
				  "read_under_the_timeout", true, sim::ms(20), false, 4, {}, {0x12, 0xA5, 0x80, 0x01}},
			  SclTimeoutCase{"read_over_the_timeout_in_its_address",
					 true,
					 sim::ms(30),
					 false,
					 -1,
					 {"<2>Glent Read Failed\n"},
					 {}},
			  SclTimeoutCase{"read_over_the_timeout_in_its_answer",
					 true,
					 sim::ms(30),
					 true,
					 4,
					 {},
					 {0xFF, 0xFF, 0xFF, 0xFF}}),
	testing_support::ByName());

// --- through the device ---------------------------------------------------------

TEST_F(I2cLink, DeviceWriteThenReadCarryOneTransactionEach)
{
	boot();
	controller().set_answer({0xDE, 0xAD, 0x00, 0xFF});
	int fd = host.open();
	ASSERT_GE(fd, 0);

	EXPECT_EQ(host.write(fd, {0xC0, 0xC1, 0x03}), 0);
	sim::UserBuffer buf = host.user.alloc(260, 0x5A);
	EXPECT_EQ(host.read(fd, buf), 4);
	EXPECT_EQ(host.read(fd, buf), 4);

	Bytes expect(260, 0x5A);
	std::copy_n(Bytes{0xDE, 0xAD, 0x00, 0xFF}.begin(), 4, expect.begin());
	EXPECT_EQ(buf.bytes(), expect);
	ASSERT_EQ(controller().transactions().size(), 3u);
	EXPECT_EQ(controller().transactions()[0].bytes, (Bytes{0xC0, 0xC1, 0x03}));
	EXPECT_TRUE(controller().transactions()[1].read);
	EXPECT_TRUE(controller().transactions()[2].read);
	EXPECT_TRUE(log().empty());
	expect_idle_and_in_time();
	host.close(fd);
}

// --- the controller's reset ----------------------------------------------------

TEST_F(I2cLink, LoadPulsesTheResetOnceAndLeavesItHigh)
{
	make_board();
	begin();
	load();

	const Nanos c = host.ports.access_cost;
	ASSERT_EQ(controller().resets().size(), 1u);
	// Low from the GP_LVL write of the first gpio_controlz to that of the second.
	EXPECT_EQ(controller().resets()[0].length, us(100) + 6 * c);
	EXPECT_EQ(host.waits().size(), 2u);
	EXPECT_EQ(waited(), us(10100));
	EXPECT_EQ(elapsed(), us(10100) + 12 * c);
	EXPECT_TRUE(board->reset().is_output() && board->reset().driven_level());
	EXPECT_FALSE(controller().in_reset());
	EXPECT_TRUE(log().empty());

	// The line as a logic analyser shows it: high, one low pulse, high.
	sim::Trace::SignalId reset = host.trace.find("i2c", "reset");
	std::vector<std::uint32_t> levels;
	for (const sim::Trace::Change &ch : host.trace.changes())
		if (ch.signal == reset)
			levels.push_back(ch.value);
	EXPECT_THAT(levels, ElementsAre(0u, 1u));
	EXPECT_EQ(host.trace.signals()[static_cast<std::size_t>(reset)].initial, 1u);

	begin();
	EXPECT_EQ(MODULE_FN(vask_glent_ovk_reset)(), 1);
	EXPECT_EQ(controller().resets().size(), 1u);
	EXPECT_EQ(elapsed(), us(10100) + 12 * c);
	EXPECT_EQ(i2c_write({0x42}), 0) << "the controller runs after its reset";
}

TEST_F(I2cLink, ResetLineLowKeepsTheControllerOffTheBus)
{
	boot();
	MODULE_FN(gpio_controlz)(sim::SmBoard::reset_gpio, glent::GPIO_LOW);
	EXPECT_EQ(i2c_write({0x42}), 1);
	MODULE_FN(gpio_controlz)(sim::SmBoard::reset_gpio, glent::GPIO_HI);
	EXPECT_EQ(i2c_write({0x42}), 0);
	ASSERT_EQ(controller().transactions().size(), 1u);
	EXPECT_EQ(controller().transactions()[0].bytes, (Bytes{0x42}));
}

// --- no GPIO base ----------------------------------------------------------------

struct NoBaseCase {
	const char *name;
	sim::SmBoardOptions board;
	Lines load_log;
};

void PrintTo(const NoBaseCase &c, std::ostream *os) { *os << c.name; }

class NoBase : public I2cLink, public ::testing::WithParamInterface<NoBaseCase> {};

TEST_P(NoBase, NothingTouchesTheChipsetAndTheDeviceFails)
{
	const NoBaseCase &c = GetParam();
	make_board(c.board);
	load();
	EXPECT_EQ(log(), c.load_log);
	host.log.clear();
	int fd = host.open();
	ASSERT_GE(fd, 0);

	EXPECT_EQ(host.write(fd, {0x01}), -1);
	sim::UserBuffer buf = host.user.alloc(8, 0x5A);
	EXPECT_EQ(host.read(fd, buf), -1);
	EXPECT_EQ(MODULE_FN(vask_glent_ovk_reset)(), 1);

	EXPECT_THAT(log(), ElementsAre("bitbang_i2c_send_start failed\n", "<2>Glent Write Failed\n",
				       "<2>Glent Read Failed\n"));
	EXPECT_EQ(buf.bytes(), Bytes(8, 0x5A));
	EXPECT_TRUE(host.ports.log().empty());
	if (board->has_bridge())
		EXPECT_TRUE(decoder().events().empty());
	host.close(fd);
}

INSTANTIATE_TEST_SUITE_P(Boards, NoBase,
			 ::testing::Values(NoBaseCase{"no_bridge", {.bridge = false}, {"<2>No Vask GPIO found\n"}},
					   NoBaseCase{"GPIOBASE_zero", {.gpiobase = 0x00000001}, {}}),
			 testing_support::ByName());

// Each step on its own with no base: what it returns and logs, and that it
// neither waits nor touches a port.
enum class Sig { int_void, uchar_void, int_uchar };

struct StepCase {
	const char *fn;
	Sig sig;
	int result;
	Lines log;
};

void PrintTo(const StepCase &c, std::ostream *os) { *os << c.fn; }

class NoBaseStep : public SmBoardTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(NoBaseStep, FailsAtOnce)
{
	const StepCase &c = GetParam();
	boot({.bridge = false});
	void *fn = host.loader.symbol(c.fn);
	ASSERT_NE(fn, nullptr);

	int result = 0;
	switch (c.sig) {
	case Sig::int_void: result = reinterpret_cast<int (*)()>(fn)(); break;
	case Sig::uchar_void: result = reinterpret_cast<uchar (*)()>(fn)(); break;
	case Sig::int_uchar: result = reinterpret_cast<int (*)(uchar)>(fn)(1); break;
	}

	EXPECT_EQ(result, c.result);
	EXPECT_EQ(log(), c.log);
	EXPECT_TRUE(host.waits().empty());
	EXPECT_TRUE(host.ports.log().empty());
}

const std::string dir_failed = "bitbang_i2c_set_sda_output_dir failed\n";
const std::string input_failed = "bitbang_i2c_set_sda_input failed\n";

INSTANTIATE_TEST_SUITE_P(
	Steps, NoBaseStep,
	::testing::Values(
		StepCase{"bitbang_i2c_scl_high", Sig::int_void, 1, {}},
		StepCase{"bitbang_i2c_scl_low", Sig::int_void, 1, {}},
		StepCase{"bitbang_i2c_sda_high", Sig::int_void, 1, {}},
		StepCase{"bitbang_i2c_sda_low", Sig::int_void, 1, {}},
		StepCase{"bitbang_i2c_set_sda_output_dir", Sig::int_uchar, 1, {}},
		StepCase{"bitbang_i2c_set_sda_output", Sig::int_void, 1, {}},
		StepCase{"bitbang_i2c_set_sda_input", Sig::int_void, 1, {dir_failed}},
		StepCase{"bitbang_i2c_read_sda_bit", Sig::int_void, 0xFF, {"Error reading the state of SDA line\n"}},
		StepCase{"bitbang_i2c_send_start", Sig::int_void, 1, {}},
		StepCase{"bitbang_i2c_send_stop",
			 Sig::int_void,
			 1,
			 {"bitbang_i2c_send_stop: bitbang_i2c_set_sda_output failed\n"}},
		StepCase{"bitbang_i2c_write_bit", Sig::int_uchar, 1, {}},
		StepCase{"bitbang_i2c_read_bit", Sig::uchar_void, 0xFF, {dir_failed, input_failed}},
		// The ACK read's own turn to input is not examined; the bit read's is.
		StepCase{"bitbang_i2c_read_ack", Sig::uchar_void, 0, {dir_failed, dir_failed, input_failed}},
		StepCase{"bitbang_i2c_write_byte", Sig::int_uchar, 1, {}},
		StepCase{"bitbang_i2c_read_data", Sig::uchar_void, 0xFF, {dir_failed}},
		StepCase{"bitbang_i2c_send_ack", Sig::int_void, 1, {}},
		StepCase{"bitbang_i2c_send_nack", Sig::int_void, 1, {}}),
	[](const auto &info) { return std::string(info.param.fn).substr(std::string("bitbang_i2c_").size()); });

// --- a step that fails part-way ---------------------------------------------------
//
// While the base is known the GPIO layer never fails, so the base is taken
// away at the exact moment a given step begins: everything before it ran,
// that step and all later ones fail.

enum class Op { stop, read_bit, write42, read };

struct LostCase {
	const char *name;
	Op op;
	Cost lost_at; // from the start of the operation
	int result;
	Lines log;
	std::optional<std::vector<std::string>> wire;
	std::optional<Bytes> rx;
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

class BaseLost : public I2cLink, public ::testing::WithParamInterface<LostCase> {};

TEST_P(BaseLost, LaterStepsFailAsTheyWould)
{
	const LostCase &c = GetParam();
	boot();
	controller().set_answer({0x11, 0x22, 0x33, 0x44});
	glent::ulong *base = module_symbol<glent::ulong>("gpio_base");
	host.clock.at(t0 + c.lost_at.time(host.ports.access_cost), [base] { *base = 0; });
	host.clock.settle();

	int result = 0;
	uchar rx[4] = {0x5A, 0x5A, 0x5A, 0x5A};
	switch (c.op) {
	case Op::stop: result = MODULE_FN(bitbang_i2c_send_stop)(); break;
	case Op::read_bit: result = MODULE_FN(bitbang_i2c_read_bit)(); break;
	case Op::write42: result = i2c_write({0x42}); break;
	case Op::read: result = i2c_read(rx); break;
	}

	EXPECT_EQ(result, c.result);
	EXPECT_EQ(log(), c.log);
	if (c.wire)
		EXPECT_EQ(protocol(decoder()), *c.wire);
	if (c.rx)
		EXPECT_EQ(Bytes(rx, rx + 4), *c.rx);
}

constexpr Cost at_start{0, 0};
const std::string stop_output_failed = "bitbang_i2c_send_stop: bitbang_i2c_set_sda_output failed\n";

INSTANTIATE_TEST_SUITE_P(
	Steps, BaseLost,
	::testing::Values(
		LostCase{"stop_SCL_low", Op::stop, cost::turn, 1, {"bitbang_i2c_send_stopt: bang_i2c_scl_low: \n"}},
		LostCase{"stop_SDA_low",
			 Op::stop,
			 cost::turn + cost::level,
			 1,
			 {"bitbang_i2c_send_stop: bitbang_i2c_sda_low failed\n"}},
		LostCase{"stop_SCL_high",
			 Op::stop,
			 cost::turn + cost::level * 2,
			 1,
			 {"bitbang_i2c_send_stop: bitbang_i2c_scl_high failed\n"}},
		LostCase{"stop_SDA_high",
			 Op::stop,
			 cost::turn + cost::level * 3,
			 1,
			 {"bitbang_i2c_send_stop: bitbang_i2c_sda_high failed\n"}},
		LostCase{"stop_SDA_input",
			 Op::stop,
			 cost::turn + cost::level * 4,
			 1,
			 {dir_failed, "bitbang_i2c_send_stop: bitbang_i2c_set_sda_input failed\n"}},
		LostCase{"read_bit_SCL_high", Op::read_bit, cost::turn, 0xFF, {"bitbang_i2c_scl_high failed\n"}},
		LostCase{"read_bit_sample",
			 Op::read_bit,
			 cost::turn + cost::level,
			 0xFF,
			 {"Error reading the state of SDA line\n", "bitbang_i2c_scl_low failed\n"}},
		LostCase{"read_bit_SCL_low",
			 Op::read_bit,
			 cost::turn + cost::level + cost::sample,
			 0xFF,
			 {"bitbang_i2c_scl_low failed\n"}},
		LostCase{"write_start",
			 Op::write42,
			 cost::turn,
			 1,
			 {"bitbang_i2c_send_start failed\n"},
			 std::vector<std::string>{}},
		LostCase{"write_address",
			 Op::write42,
			 cost::start,
			 1,
			 {"bitbang_i2c_write_byte failed\n"},
			 std::vector<std::string>{"S"}},
		// The data byte's own result is not examined: its ACK clock fails instead.
		LostCase{"write_data_byte",
			 Op::write42,
			 cost::start + cost::byte_out + cost::ack_in,
			 1,
			 {dir_failed, dir_failed, input_failed, stop_output_failed, "bitbang_i2c_read_ack failed\n"},
			 std::vector<std::string>{"S", "W71+"}},
		LostCase{"write_stop",
			 Op::write42,
			 cost::write(1) - cost::stop,
			 1,
			 {stop_output_failed, "bitbang_i2c_send_stop failed\n"},
			 std::vector<std::string>{"S", "W71+", "42+"}},
		LostCase{"read_start", Op::read, at_start, 1, {}, std::vector<std::string>{}, Bytes(4, 0x5A)},
		// The ACKs after answer bytes are not examined: the read goes on, storing
		// the failed bytes, until its NACK fails.
		LostCase{"read_first_ACK",
			 Op::read,
			 cost::start + cost::byte_out + cost::ack_in + cost::byte_in,
			 1,
			 {dir_failed, dir_failed, dir_failed},
			 std::nullopt,
			 Bytes{0x11, 0xFF, 0xFF, 0xFF}},
		LostCase{"read_NACK",
			 Op::read,
			 cost::read - cost::stop - cost::ack_out,
			 1,
			 {},
			 std::vector<std::string>{"S", "R71+", "11+", "22+", "33+"},
			 Bytes{0x11, 0x22, 0x33, 0x44}},
		LostCase{"read_stop",
			 Op::read,
			 cost::read - cost::stop,
			 1,
			 {stop_output_failed},
			 std::vector<std::string>{"S", "R71+", "11+", "22+", "33+", "44-"},
			 Bytes{0x11, 0x22, 0x33, 0x44}}),
	testing_support::ByName());

} // namespace
