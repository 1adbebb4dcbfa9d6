// SPDX-License-Identifier: MIT OR GPL-2.0
// The 16550 model and the serial line: registers, FIFOs, line status, and
// the character timing and decoding of a line whose two ends may disagree.
#include "support/case_names.h"

#include "sim/host/host.h"
#include "sim/models/serial_line.h"
#include "sim/models/uart16550.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>

using namespace sim;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint16_t base = 0x2F8;

// So slow that one of its characters spans some two hundred at 9600 baud.
constexpr LineSettings line_50_8e1() { return {BitClock::baud(50), {8, Parity::even, 1}}; }

struct Got {
	Nanos time;
	std::uint8_t value;
	unsigned errors;
	bool operator==(const Got &) const = default;
};

// A UART with a far end on its line: a receiver on what it sends, a sender
// on what it receives, each in settings of its own.
class UartModel : public ::testing::Test {
protected:
	Host host;
	SerialWire tx{host.clock, host.trace, "uart", "tx"};
	SerialWire rx{host.clock, host.trace, "uart", "rx"};
	Uart16550 uart{host, base, tx, rx};
	LineSettings far = line_9600_8e1;
	std::vector<Got> far_got;
	SerialReceiver far_rx{host.clock, tx, [this] { return far; },
			      [this](std::uint8_t v, unsigned e) {
				      far_got.push_back({host.clock.now(), v, e});
			      }};

	void out(int reg, std::uint8_t v) { host.ports.write(static_cast<std::uint16_t>(base + reg), 1, v); }
	std::uint8_t in(int reg)
	{
		return static_cast<std::uint8_t>(host.ports.read(static_cast<std::uint16_t>(base + reg), 1));
	}
	void set_line(std::uint16_t divisor, std::uint8_t lcr)
	{
		out(uart::LCR, lcr | uart::LCR_DLAB);
		out(uart::DLL, static_cast<std::uint8_t>(divisor));
		out(uart::DLM, static_cast<std::uint8_t>(divisor >> 8));
		out(uart::LCR, lcr);
	}
	void until(Nanos t) { host.clock.advance(t - host.clock.now()); }

	// The far end sends bytes back to back, from now.
	void far_send(const Bytes &bytes, LineSettings line)
	{
		far_tx_line = line;
		far_queue.insert(far_queue.end(), bytes.begin(), bytes.end());
		far_next();
	}
	void far_next()
	{
		if (far_queue.empty() || rx.busy())
			return;
		Nanos end = rx.send(far_queue.front(), far_tx_line);
		far_queue.pop_front();
		host.clock.at(end, [this] { far_next(); });
	}
	std::deque<std::uint8_t> far_queue;
	LineSettings far_tx_line;
	void settle_line() { host.clock.advance(ms(50)); }
};

// --- character timing ------------------------------------------------------------

struct TimingCase {
	std::uint16_t divisor;
	std::uint8_t lcr;
	Nanos frame;
	std::uint8_t sent, seen; // a 5-bit word keeps the low five bits
};

class CharacterTime : public UartModel, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(CharacterTime, FollowsTheDivisorAndFormatAndEmptiesTheTransmitterAtTheStopBit)
{
	const TimingCase &c = GetParam();
	set_line(c.divisor, c.lcr);
	far = uart.line();
	ASSERT_EQ(far.frame_time(), c.frame);

	out(uart::THR, c.sent);
	const Nanos start = host.clock.now() - host.ports.access_cost;
	EXPECT_EQ(in(uart::LSR), uart::LSR_THRE) << "the shift register took the byte at once";
	until(start + c.frame - 1);
	EXPECT_EQ(in(uart::LSR)&uart::LSR_TEMT, 0);
	until(start + c.frame);
	EXPECT_EQ(in(uart::LSR), uart::LSR_THRE | uart::LSR_TEMT);
	EXPECT_THAT(far_got, ::testing::ElementsAre(Got{start + c.frame, c.seen, 0}));
}

INSTANTIATE_TEST_SUITE_P(Lines, CharacterTime,
			 ::testing::Values(TimingCase{12, 0x1B, 1'145'833, 0xA5, 0xA5}, // 9600 8E1: 11 bits
					   TimingCase{12, 0x03, 1'041'666, 0xA5, 0xA5}, // 9600 8N1: 10 bits
					   TimingCase{12, 0x1F, 1'250'000, 0xA5, 0xA5}, // 9600 8E2: 12 bits
					   TimingCase{6, 0x1B, 572'916, 0x3C, 0x3C},    // 19200 8E1
					   TimingCase{1, 0x03, 86'805, 0x01, 0x01},     // 115200 8N1
					   TimingCase{12, 0x00, 729'166, 0xFF, 0x1F}),  // 9600 5N1: 7 bits
			 [](const auto &info) {
				 // The line as the divisor and the line control register set it.
				 const int lcr = info.param.lcr;
				 const char parity = lcr & 0x08 ? (lcr & 0x10 ? 'E' : 'O') : 'N';
				 return "baud_" + std::to_string(115200 / info.param.divisor) + "_" +
					std::to_string(5 + (lcr & 3)) + parity + std::to_string(lcr & 0x04 ? 2 : 1);
			 });

// The receiver samples the first stop bit at its middle and has the
// character from then on, half a bit before the line is idle again.
struct ReadyCase {
	const char *name;
	std::uint8_t lcr;
	Nanos ready; // from the start bit's falling edge
};

class CharacterReady : public UartModel, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(CharacterReady, AtTheMiddleOfTheFirstStopBit)
{
	const ReadyCase &c = GetParam();
	set_line(12, c.lcr);
	const Nanos start = host.clock.now();
	far_send({0x15}, uart.line());

	until(start + c.ready - 1);
	EXPECT_EQ(in(uart::LSR)&uart::LSR_DR, 0);
	until(start + c.ready);
	EXPECT_EQ(in(uart::LSR)&uart::LSR_DR, uart::LSR_DR);
	EXPECT_EQ(in(uart::RBR), 0x15 & ((1u << (5 + (c.lcr & 3))) - 1));
}

INSTANTIATE_TEST_SUITE_P(Lines, CharacterReady,
			 ::testing::Values(ReadyCase{"baud_9600_8E1", 0x1B, 1'093'750}, // 10.5 bits
					   ReadyCase{"baud_9600_8N1", 0x03, 989'583},   // 9.5 bits
					   ReadyCase{"baud_9600_8E2", 0x1F, 1'093'750}, // the first of two
					   ReadyCase{"baud_9600_5N1", 0x00, 677'083}),  // 6.5 bits
			 testing_support::ByName());

// --- register file -----------------------------------------------------------------

TEST_F(UartModel, RegistersReadBackThroughTheDivisorLatchAndTheirMasks)
{
	EXPECT_EQ(in(uart::LSR), 0x60);
	EXPECT_EQ(in(uart::IIR), 0x01);
	EXPECT_EQ(in(uart::MSR), 0x00);

	out(uart::LCR, 0x80);
	out(uart::DLL, 0x34);
	out(uart::DLM, 0x12);
	EXPECT_EQ(uart.divisor(), 0x1234);
	EXPECT_EQ(in(uart::DLL), 0x34);
	EXPECT_EQ(in(uart::DLM), 0x12);
	EXPECT_TRUE(tx.history().empty()) << "a write to DLL is no character";

	out(uart::LCR, 0x1B);
	out(uart::IER, 0xFF);
	EXPECT_EQ(in(uart::IER), 0x0F);
	EXPECT_EQ(uart.divisor(), 0x1234);
	out(uart::MCR, 0xFF);
	EXPECT_EQ(in(uart::MCR), 0x1F);
	out(uart::SCR, 0xA5);
	EXPECT_EQ(in(uart::SCR), 0xA5);
	out(uart::LSR, 0x00);
	EXPECT_EQ(in(uart::LSR), 0x60) << "LSR is not writable";
	EXPECT_FALSE(uart.claims(base + 8, 1));
	EXPECT_FALSE(uart.claims(base, 4));
}

TEST_F(UartModel, IirNamesThePendingSourceAndReadsClearWhatTheyShow)
{
	set_line(12, 0x1B);
	out(uart::FCR, 0x01);
	EXPECT_EQ(in(uart::IIR), 0xC1) << "FIFOs on, nothing pending";

	// THRE: raised when the holding register empties, cleared by reading IIR.
	out(uart::IER, uart::IER_THRI);
	out(uart::THR, 0x55);
	EXPECT_EQ(in(uart::IIR), 0xC2);
	EXPECT_EQ(in(uart::IIR), 0xC1);

	// Line status before received data; reading LSR clears the error.
	out(uart::IER, uart::IER_RLSI | uart::IER_RDI);
	far_send(Bytes(17, 0x11), line_9600_8e1);
	settle_line();
	EXPECT_EQ(in(uart::IIR), 0xC6);
	EXPECT_EQ(in(uart::LSR)&uart::LSR_OE, uart::LSR_OE);
	EXPECT_EQ(in(uart::IIR), 0xC4);
	EXPECT_EQ(in(uart::LSR)&uart::LSR_OE, 0);

	// Modem status: a change sets its delta bit until MSR is read.
	out(uart::IER, uart::IER_MSI);
	uart.set_modem_inputs(uart::MSR_CTS | uart::MSR_DSR);
	EXPECT_EQ(in(uart::IIR), 0xC0);
	EXPECT_EQ(in(uart::MSR), 0x33);
	EXPECT_EQ(in(uart::MSR), 0x30);
	EXPECT_EQ(in(uart::IIR), 0xC1);
}

// --- transmitter -------------------------------------------------------------------

struct TxCase {
	bool fifo;
	std::size_t written;
	Bytes delivered_order; // indices of the bytes written, as the far end gets them
};

class Transmitter : public UartModel, public ::testing::WithParamInterface<TxCase> {};

TEST_P(Transmitter, SendsBackToBackFromTheFifoOrTheHoldingRegister)
{
	const TxCase &c = GetParam();
	set_line(12, 0x1B);
	out(uart::FCR, c.fifo ? 0x01 : 0x00);
	const Nanos start = host.clock.now();
	for (std::size_t i = 0; i < c.written; ++i)
		out(uart::THR, static_cast<std::uint8_t>(0x40 + i));
	EXPECT_EQ(in(uart::LSR)&uart::LSR_THRE, 0) << "bytes wait behind the shift register";
	settle_line();

	ASSERT_EQ(far_got.size(), c.delivered_order.size());
	for (std::size_t k = 0; k < far_got.size(); ++k) {
		EXPECT_EQ(far_got[k].value, 0x40 + c.delivered_order[k]);
		EXPECT_EQ(far_got[k].time, start + (k + 1) * 1'145'833) << "one character after the other";
	}
	EXPECT_EQ(in(uart::LSR), 0x60);
}

INSTANTIATE_TEST_SUITE_P(Modes, Transmitter,
			 ::testing::Values(TxCase{true, 3, {0, 1, 2}},
					   // 1 in the shift register and 16 in the FIFO; the 18th is dropped.
					   TxCase{true, 18, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
					   // A full holding register takes the newer byte.
					   TxCase{false, 3, {0, 2}}),
			 [](const auto &info) {
				 return std::string(info.param.fifo ? "fifo_" : "holding_register_") +
					std::to_string(info.param.written) + "_written";
			 });

// --- receiver ----------------------------------------------------------------------

struct RxCase {
	bool fifo;
	std::size_t sent;
	std::size_t waiting;
	std::uint8_t first; // what RBR gives first
	std::uint64_t overruns;
};

class Receiver : public UartModel, public ::testing::WithParamInterface<RxCase> {};

TEST_P(Receiver, HoldsWhatFitsAndFlagsTheOverrunUntilLsrIsRead)
{
	const RxCase &c = GetParam();
	set_line(12, 0x1B);
	out(uart::FCR, c.fifo ? 0x01 : 0x00);
	Bytes bytes(c.sent);
	for (std::size_t i = 0; i < bytes.size(); ++i)
		bytes[i] = static_cast<std::uint8_t>(0x20 + i);
	far_send(bytes, line_9600_8e1);
	settle_line();

	EXPECT_EQ(uart.rx_waiting(), c.waiting);
	EXPECT_EQ(uart.overruns(), c.overruns);
	const std::uint8_t oe = c.overruns ? uart::LSR_OE : 0;
	EXPECT_EQ(in(uart::LSR), 0x61 | oe);
	EXPECT_EQ(in(uart::LSR), 0x61) << "a read clears the error bits";
	EXPECT_EQ(in(uart::RBR), c.first);
	for (std::size_t i = 1; i < c.waiting; ++i)
		EXPECT_EQ(in(uart::RBR), c.first + i);
	EXPECT_EQ(in(uart::LSR), 0x60);
}

INSTANTIATE_TEST_SUITE_P(Modes, Receiver,
			 ::testing::Values(RxCase{true, 16, 16, 0x20, 0}, RxCase{true, 18, 16, 0x20, 2},
					   // Without FIFOs each new character overwrites the unread one.
					   RxCase{false, 1, 1, 0x20, 0}, RxCase{false, 3, 1, 0x22, 2}),
			 [](const auto &info) {
				 return std::string(info.param.fifo ? "fifo_" : "no_fifo_") +
					std::to_string(info.param.sent) + "_sent";
			 });

TEST_F(UartModel, FifoEnableChangesAndResetBitsEmptyTheFifos)
{
	set_line(12, 0x1B);
	out(uart::FCR, 0x01);
	far_send({1, 2, 3}, line_9600_8e1);
	settle_line();
	ASSERT_EQ(uart.rx_waiting(), 3u);
	out(uart::FCR, 0x03);
	EXPECT_EQ(uart.rx_waiting(), 0u);

	far_send({1, 2, 3}, line_9600_8e1);
	settle_line();
	out(uart::FCR, 0x00);
	EXPECT_EQ(uart.rx_waiting(), 0u) << "leaving FIFO mode empties the FIFOs";
	EXPECT_FALSE(uart.fifo_enabled());

	// Bytes in the transmit FIFO go; the one in the shift register finishes.
	out(uart::FCR, 0x01);
	for (std::uint8_t b : {0x0A, 0x0B, 0x0C})
		out(uart::THR, b);
	out(uart::FCR, 0x05);
	settle_line();
	ASSERT_EQ(far_got.size(), 1u);
	EXPECT_EQ(far_got[0].value, 0x0A);
}

// --- two ends that disagree ----------------------------------------------------------

struct MismatchCase {
	const char *name;
	LineSettings sender;
	std::uint8_t value;
	std::vector<std::pair<std::uint8_t, std::uint8_t>> got; // byte, LSR error bits
};

void PrintTo(const MismatchCase &c, std::ostream *os) { *os << c.name; }

class Mismatch : public UartModel, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(Mismatch, ReceivesGarbageWithTheErrorsARealUartWouldFlag)
{
	const MismatchCase &c = GetParam();
	set_line(12, 0x1B);
	out(uart::FCR, 0x01);
	far_send({c.value}, c.sender);
	settle_line();

	// Each character's errors show in LSR while it is at the top of the FIFO.
	std::vector<std::pair<std::uint8_t, std::uint8_t>> got;
	for (;;) {
		std::uint8_t lsr = in(uart::LSR);
		if (!(lsr & uart::LSR_DR))
			break;
		std::uint8_t v = in(uart::RBR);
		got.emplace_back(v, lsr & (uart::LSR_PE | uart::LSR_FE | uart::LSR_BI));
	}
	EXPECT_EQ(got, c.got);
}

constexpr LineSettings line_9600_8o1{BitClock::baud(9600), {8, Parity::odd, 1}};
constexpr LineSettings line_4800_8e1{BitClock::baud(4800), {8, Parity::even, 1}};

INSTANTIATE_TEST_SUITE_P(Lines, Mismatch,
			 ::testing::Values(
				 // Odd parity against even: the data whole, the parity bit wrong.
				 MismatchCase{"odd_parity", line_9600_8o1, 0x00, {{0x00, uart::LSR_PE}}},
				 // No parity: the sender's stop bit is read as parity, the idle
				 // line as the stop bit.  Right by chance for 0x01 (its even
				 // parity is 1), wrong for 0x03.
				 MismatchCase{"no_parity_lucky", line_9600_8n1, 0x01, {{0x01, 0}}},
				 MismatchCase{"no_parity", line_9600_8n1, 0x03, {{0x03, uart::LSR_PE}}},
				 // Half the speed: 0x00 is low for longer than a whole character, a break.
				 MismatchCase{
					 "half_speed_zero", line_4800_8e1, 0x00, {{0x00, uart::LSR_FE | uart::LSR_BI}}},
				 // Half the speed: each data bit read twice, and the sender's late
				 // parity bit taken for the start of a second character.
				 MismatchCase{"half_speed_ones", line_4800_8e1, 0xFF, {{0xFE, 0}, {0xFE, 0}}}),
			 testing_support::ByName());

// LSR bit 7 says a character with an error is somewhere in the FIFO, until
// the last such is read out or the FIFO is emptied.
TEST_F(UartModel, FifoErrorBitLastsWhileABadCharacterIsInTheFifo)
{
	set_line(12, 0x1B);
	out(uart::FCR, 0x01);
	const LineSettings odd{BitClock::baud(9600), {8, Parity::odd, 1}};
	for (bool clear_by_fcr : {false, true}) {
		SCOPED_TRACE(clear_by_fcr);
		far_send({0x11}, line_9600_8e1);
		settle_line();
		far_send({0x22}, odd);
		settle_line();
		far_send({0x33}, line_9600_8e1);
		settle_line();
		EXPECT_EQ(in(uart::LSR) & (uart::LSR_FIFOE | uart::LSR_PE), uart::LSR_FIFOE);
		if (clear_by_fcr) {
			out(uart::FCR, uart::FCR_ENABLE_FIFO | uart::FCR_CLEAR_RCVR);
			EXPECT_EQ(in(uart::LSR)&uart::LSR_FIFOE, 0);
			continue;
		}
		EXPECT_EQ(in(uart::RBR), 0x11);
		EXPECT_EQ(in(uart::LSR) & (uart::LSR_FIFOE | uart::LSR_PE), uart::LSR_FIFOE | uart::LSR_PE);
		EXPECT_EQ(in(uart::RBR), 0x22);
		EXPECT_EQ(in(uart::LSR)&uart::LSR_FIFOE, 0) << "no bad character left";
		EXPECT_EQ(in(uart::RBR), 0x33);
	}
}

// --- whole characters -----------------------------------------------------------------

// A receiver takes a character whole only where that gives what sampling it
// bit by bit gives: over random characters in several speeds and formats,
// back to back or apart, two receivers in the same settings, one of them
// sampling every bit, hear the same.
TEST(SerialLine, WholeCharactersDecodeAsSamplingEveryBitDoes)
{
	const LineSettings lines[] = {
		line_9600_8e1,
		{BitClock::uart(uart::input_clock_hz, 12), {8, Parity::even, 1}}, // 9600 from a divisor
		line_9600_8n1,
		{BitClock::baud(9600), {7, Parity::odd, 2}},
		{BitClock::baud(9800), {8, Parity::even, 1}},
		{BitClock::baud(4800), {8, Parity::even, 1}},
		{BitClock::baud(19200), {8, Parity::none, 1}},
	};
	std::mt19937 rng(16);
	for (const LineSettings &rx_line : lines) {
		Host host;
		SerialWire wire(host.clock, host.trace, "t", "w");
		std::vector<Got> got[2];
		std::vector<std::unique_ptr<SerialReceiver>> rx;
		for (int whole = 0; whole < 2; ++whole) {
			rx.push_back(std::make_unique<SerialReceiver>(
				host.clock, wire, [&] { return rx_line; },
				[&, whole](std::uint8_t v, unsigned e) {
					got[whole].push_back({host.clock.now(), v, e});
				}));
			rx.back()->whole_characters = whole;
		}
		for (int i = 0; i < 3000; ++i) {
			// Mostly the receiver's own settings, now and then another.
			const LineSettings &tx_line = rng() % 3 ? rx_line : lines[rng() % std::size(lines)];
			Nanos end = wire.send(static_cast<std::uint8_t>(rng()), tx_line);
			host.clock.advance(end - host.clock.now() + (rng() % 2 ? 0 : rng() % 300'000));
		}
		host.clock.advance(ms(10));
		EXPECT_GT(got[1].size(), 2000u);
		EXPECT_EQ(got[1], got[0]) << "receiver " << rx_line.clock.num << "/" << rx_line.clock.den;
	}
}

// --- a long run ---------------------------------------------------------------------

// The wire forgets what no receiver nor the trace needs any more, beyond a
// window: a run of a thousand characters decodes exactly as with the whole
// history kept,
// at the UART and at a receiver so slow that it samples far behind the line.
TEST_F(UartModel, ALongRunKeepsAWindowOfTheLineAndDecodesAsWithAllOfIt)
{
	set_line(12, 0x1B);
	out(uart::FCR, 0x01);
	auto run = [&](bool keep) {
		// The trace on keeps everything, for a timeline of the run.
		host.trace.enabled = keep;
		std::vector<Got> slow_got;
		SerialReceiver slow{host.clock, rx, [] { return line_50_8e1(); },
				    [&](std::uint8_t v, unsigned e) {
					    slow_got.push_back({host.clock.now(), v, e});
				    }};
		std::vector<std::uint8_t> got;
		std::size_t most = 0;
		Bytes bytes;
		for (int i = 0; i < 1000; ++i)
			bytes.push_back(static_cast<std::uint8_t>(i * 7 + 3));
		const Nanos t0 = host.clock.now();
		far_send(bytes, line_9600_8e1);
		while (got.size() < bytes.size() && host.clock.now() < t0 + sim::ms(2000)) {
			host.clock.advance(sim::us(200));
			while (in(uart::LSR)&uart::LSR_DR)
				got.push_back(in(uart::RBR));
			most = std::max(most, rx.history().size());
		}
		EXPECT_EQ(got, bytes);
		settle_line();
		if (keep)
			EXPECT_GE(rx.history().size(), bytes.size());
		else // the window, and what the slow receiver's character spans
			EXPECT_LE(most, 2 * SerialWire::history_window + 2 +
						line_50_8e1().frame_time() / line_9600_8e1.frame_time());
		// Times relative to the run's start, to compare the two runs.
		for (Got &g : slow_got)
			g.time -= t0;
		return slow_got;
	};
	std::vector<Got> windowed = run(false);
	std::vector<Got> whole = run(true);
	EXPECT_FALSE(whole.empty());
	EXPECT_EQ(windowed, whole);
}

// --- the trace ---------------------------------------------------------------------

TEST_F(UartModel, TheLineIsTracedBitByBitIdleHighLsbFirstWithANotePerByte)
{
	host.trace.enabled = true;
	set_line(12, 0x1B);
	out(uart::THR, 0xA5);
	const Nanos start = host.clock.now() - host.ports.access_cost;
	far_send({0x3C}, line_9600_8e1);
	const Nanos rx_start = host.clock.now();
	settle_line();

	// Start, 1 0 1 0 0 1 0 1, even parity of four ones, stop.
	const std::vector<std::uint32_t> bits{0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1};
	Trace::SignalId sig = host.trace.find("uart", "tx");
	const BitClock clock = BitClock::baud(9600);
	EXPECT_EQ(host.trace.value_at(sig, start - 1), 1u);
	for (std::size_t k = 0; k < bits.size(); ++k)
		EXPECT_EQ(host.trace.value_at(sig, start + clock.middle(k)), bits[k]) << "bit " << k;
	EXPECT_EQ(host.trace.value_at(sig, start + 1'145'833), 1u);

	ASSERT_EQ(host.trace.notes().size(), 2u);
	EXPECT_EQ(host.trace.notes()[0].time, start + 1'145'833);
	EXPECT_EQ(host.trace.notes()[0].source, "uart");
	EXPECT_EQ(host.trace.notes()[0].text, "tx 0xA5");
	EXPECT_EQ(host.trace.notes()[1].time, rx_start + 1'145'833);
	EXPECT_EQ(host.trace.notes()[1].text, "rx 0x3C");

	std::ostringstream vcd;
	host.trace.write_vcd(vcd);
	EXPECT_NE(vcd.str().find(" tx $end"), std::string::npos);
	EXPECT_NE(vcd.str().find(" rx $end"), std::string::npos);
}

TEST_F(UartModel, NothingIsTracedWhileTheTraceIsOff)
{
	set_line(12, 0x1B);
	out(uart::THR, 0xA5);
	settle_line();
	EXPECT_TRUE(host.trace.changes().empty());
	EXPECT_TRUE(host.trace.notes().empty());
	EXPECT_EQ(far_got.size(), 1u);
}

} // namespace
