// SPDX-License-Identifier: MIT OR GPL-2.0
// What glentctl run as a process shows of the wire on a simulated board: the
// timeline, as a text table and as JSON rows, and the trace, whose edges carry
// the bytes that were sent (read back here, and by sigrok-cli's decoders where
// it is installed), with each board's GTKWave save file.
#include "support/case_names.h"
#include "support/glentctl_run.h"
#include "support/vcd_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::command_output;
using testing_support::decode_i2c;
using testing_support::decode_uart;
using testing_support::glentctl;
using testing_support::hex_args;
using testing_support::Json;
using testing_support::lines_of;
using testing_support::ops_named;
using testing_support::Outcome;
using testing_support::read_vcd;
using testing_support::Scratch;
using testing_support::uart_chars;
using testing_support::UartChar;
using testing_support::Vcd;
using Bytes = std::vector<std::uint8_t>;

namespace {

bool have_sigrok_cli() { return std::system("sigrok-cli --version >/dev/null 2>&1") == 0; }

// What sigrok-cli's decoder (with its options and annotations) reads from a
// trace, with its messages.
std::string sigrok_decode(const std::string &vcd_path, const std::string &decoder)
{
	return command_output("sigrok-cli -I vcd:downsample=100 -i " + vcd_path + " -P " + decoder + " 2>&1");
}

} // namespace

// --- the timeline -------------------------------------------------------------

// The lines of the text table, between its heading and the blank line that
// ends it.
std::vector<std::string> timeline_table(const std::string &out)
{
	std::vector<std::string> table;
	bool in = false;
	for (const std::string &l : lines_of(out)) {
		if (l.rfind("        ms  module", 0) == 0)
			in = true;
		else if (in && l.empty())
			break;
		else if (in)
			table.push_back(l);
	}
	return table;
}

// The rows of the text table: virtual ms, then the rest of the line.
std::vector<std::pair<double, std::string>> timeline_rows(const std::string &out)
{
	std::vector<std::pair<double, std::string>> rows;
	for (const std::string &l : timeline_table(out))
		rows.push_back({std::stod(l.substr(0, 10)), l.substr(12)});
	return rows;
}

// Bytes in the timeline are printed as everywhere else, "a5": no "0x" in a
// row but in the module's own log lines.
TEST(Timeline, PrintsBytesInTheOneFormOfTheDumps)
{
	for (const char *board : {"pelna", "sm"}) {
		Outcome r = glentctl({"--sim", board, "--timeline", "send", "01", "a5"});
		ASSERT_EQ(r.status, 0) << r.err;
		auto rows = timeline_rows(r.out);
		ASSERT_FALSE(rows.empty());
		for (const auto &[ms, text] : rows)
			if (text.rfind("printk ", 0) != 0)
				EXPECT_THAT(text, Not(HasSubstr("0x"))) << board;
	}
}

TEST(Timeline, ShowsTheUartExchangeInTimeOrder)
{
	Outcome r = glentctl({"--sim", "pelna", "--timeline", "--respond", "80 01 00 81", "send", "01", "a5"});
	ASSERT_EQ(r.status, 0) << r.err;
	auto rows = timeline_rows(r.out);
	ASSERT_FALSE(rows.empty()) << r.out;
	for (std::size_t i = 1; i < rows.size(); ++i)
		EXPECT_LE(rows[i - 1].first, rows[i].first) << rows[i].second;

	// What the module did and what crossed the wire, in that order.
	// The open's bring-up is the work item's, which the kernel thread runs
	// as the open returns; the write waits for it.
	const std::vector<std::string> story = {
		"== open",
		"== open returned 0",
		"work item runs",
		"UART set-up: 9600 baud 8E1",
		"reset low (controller held in reset)",
		"== write 01 a5",
		"sleeps 100 ms",
		"reset high",
		"sleeps 1200 ms",
		"work item returns",
		"puts 01 in THR",
		"tx 01",
		"direction high (module listens)",
		"puts a5 in THR",
		"tx a5",
		"rx 80",
		"rx 01",
		"rx 00",
		"rx 81",
		"takes 80 from RBR",
		"takes 81 from RBR",
		"== write returned 0",
		"== read 260",
		"== read returned 4",
	};
	std::size_t at = 0;
	for (const std::string &want : story) {
		while (at < rows.size() && rows[at].second.find(want) == std::string::npos)
			++at;
		EXPECT_LT(at, rows.size()) << "\"" << want << "\" missing or out of order in:\n" << r.out;
	}
	EXPECT_THAT(r.out, HasSubstr("port accesses"));
}

// Every open on the UART board resets the controller, and the close lets it
// run to its end: the load, the first open and the reopen each put a pulse
// of 100 ms (and the seven port accesses around it) on the reset line, the
// reopen's after the first open's whole reset, and no close waits for any.
TEST(Timeline, ShowsAResetPulseForTheLoadAndEveryOpen)
{
	Outcome r = glentctl({"--sim", "pelna", "--timeline", "reopen"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<double> low, high;
	for (const auto &[ms, row] : timeline_rows(r.out)) {
		if (row.find("reset low") != std::string::npos)
			low.push_back(ms);
		if (row.find("reset high") != std::string::npos)
			high.push_back(ms);
		if (row.rfind("== close returned", 0) == 0)
			EXPECT_THAT(row, HasSubstr("after 0 ms"));
	}
	ASSERT_EQ(low.size(), 3u) << r.out;
	ASSERT_EQ(high.size(), 3u) << r.out;
	for (std::size_t k = 0; k < 3; ++k)
		EXPECT_NEAR(high[k] - low[k], 100.007, 1e-9) << "pulse " << k;
	EXPECT_GT(low[2], high[1] + 1200.0) << "the reopen's reset began before the first open's had ended";
}

TEST(Timeline, ShowsTheReceiveTimeoutsOfASilentController)
{
	Outcome r = glentctl({"--sim", "pelna", "--timeline", "--fault", "silent", "write", "01"});
	EXPECT_EQ(r.status, 4);
	auto rows = timeline_rows(r.out);
	int timeouts = 0;
	for (const auto &[ms, text] : rows)
		timeouts += text.find("LSR polled 99 times") != std::string::npos;
	EXPECT_GT(timeouts, 0);
	EXPECT_THAT(r.out, HasSubstr("printk <2>Glent Write Failed"));
	EXPECT_THAT(r.out, HasSubstr("== write returned EPERM"));
}

// --- the timeline's rows as fields --------------------------------------------------

// Each JSON row has its side, its kind, its byte or line where it has one,
// and the text that the text table shows in its side's column.
TEST(TimelineFields, EachRowIsItsFieldsAndTheTextTablesText)
{
	Outcome json =
		glentctl({"--sim", "pelna", "--json", "--timeline", "--fault", "byte-missing:5", "send", "01", "a5"});
	Outcome text = glentctl({"--sim", "pelna", "--timeline", "--fault", "byte-missing:5", "send", "01", "a5"});
	const std::vector<Json> timeline = ops_named(json.out, "timeline");
	ASSERT_EQ(timeline.size(), 1u);
	const std::vector<Json> &rows = timeline[0]["timeline"].array();
	const std::vector<std::string> table = timeline_table(text.out);
	ASSERT_EQ(rows.size(), table.size());
	bool put = false, tx = false, reset = false, printk = false;
	for (std::size_t i = 0; i < rows.size(); ++i) {
		const Json &r = rows[i];
		const std::string side = r["side"].str(), kind = r["kind"].str();
		SCOPED_TRACE(table[i]);
		ASSERT_TRUE(side == "module" || side == "wire");
		// The text table: the time, then the module's column or the wire's.
		EXPECT_EQ(table[i].find(r["text"].str()), side == "module" ? 12u : 70u);
		if (kind == "put" && r["byte"].str() == "01")
			put = true;
		if (kind == "tx" && r["byte"].str() == "a5")
			tx = side == "wire";
		if (kind == "line" && r["line"].str() == "uart.reset" && r["state"].str() == "low")
			reset = true;
		if (kind == "printk" && r["level"].num() == 2)
			printk = r["text"].str().find("Glent Write Failed") != std::string::npos;
		EXPECT_EQ(r.has("byte"), kind == "put" || kind == "take" || kind == "tx" || kind == "rx") << kind;
	}
	EXPECT_TRUE(put && tx && reset && printk) << json.out;
}

// The text table fits COLUMNS: the module's column narrows so that the wire's
// rows end within it.
TEST(TimelineFields, TheTextTableFitsColumns)
{
	for (const char *columns : {"80", "100"}) {
		Outcome r = glentctl({"--sim", "pelna", "--timeline", "send", "01", "a5"},
				     {.before_exec = [columns] { setenv("COLUMNS", columns, 1); }});
		ASSERT_EQ(r.status, 0) << r.err;
		for (const std::string &l : lines_of(r.out))
			if (l.find(" tx ") != std::string::npos || l.find(" rx ") != std::string::npos ||
			    l.find("direction ") != std::string::npos)
				EXPECT_LE(l.size(), std::stoul(columns)) << l;
	}
}

// --- the trace ------------------------------------------------------------------

TEST(Trace, UartEdgesCarryTheCommandTheFlowControlAndTheFrame)
{
	Scratch dir;
	const std::string vcd_path = dir.path("uart.vcd");
	// 12 bytes of frame: the module sends 0x64 after the 8th.
	const Bytes frame = {0x80, 0x01, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x55};
	const Bytes command = {0x3c, 0x00, 0xff};
	Outcome r = glentctl(
		{"--sim", "pelna", "--trace", vcd_path, "--respond", hex_args(frame), "send", hex_args(command)});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_THAT(r.out, HasSubstr("trace written to " + vcd_path));

	Vcd vcd = read_vcd(vcd_path);
	EXPECT_EQ(vcd.timescale, "1ns");
	for (const char *line : {"uart.tx", "uart.rx", "uart.direction", "uart.reset"})
		EXPECT_TRUE(vcd.ids.count(line)) << line;

	Bytes sent = command;
	sent.push_back(0x64);
	EXPECT_EQ(decode_uart(vcd, "uart.tx", 9600), sent);
	Bytes received = decode_uart(vcd, "uart.rx", 9600);
	ASSERT_GE(received.size(), frame.size());
	EXPECT_EQ(Bytes(received.end() - static_cast<std::ptrdiff_t>(frame.size()), received.end()), frame);

	// Every byte the module sends goes out while the direction line says so.
	for (const UartChar &c : uart_chars(vcd, "uart.tx", 9600))
		EXPECT_EQ(vcd.at("uart.direction", c.start), '0') << "start bit at " << c.start;

	if (!have_sigrok_cli()) {
		GTEST_SKIP() << "sigrok-cli not installed (./test.sh installs it)";
	}
	std::string decoded = sigrok_decode(vcd_path, "uart:baudrate=9600:parity=even:tx=tx:rx=rx -A uart=tx-data");
	EXPECT_EQ(decoded, "uart-1: 3C\nuart-1: 00\nuart-1: FF\nuart-1: 64\n");
}

// The trace runs to the end of virtual time, past the last character's stop
// bit: the frame's last byte, 0xE5, ends in 1 bits and the stop bit, with no
// edge after them, so a decoder sees it only if the file goes on that long.
TEST(Trace, RunsToTheEndSoADecoderFinishesTheLastCharacter)
{
	Scratch dir;
	const std::string vcd_path = dir.path("uart.vcd");
	const Bytes frame = {0x01, 0x00, 0x0c, 0xd0, 0xd1, 0xd2, 0xd3, 0xd4,
			     0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb, 0xe5};
	Outcome r = glentctl({"--sim", "pelna", "--respond", hex_args(frame), "--trace", vcd_path, "send", "01 02"});
	ASSERT_EQ(r.status, 0) << r.err;

	Vcd vcd = read_vcd(vcd_path);
	EXPECT_THAT(vcd.date, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC"));
	std::vector<UartChar> rx = uart_chars(vcd, "uart.rx", 9600);
	ASSERT_FALSE(rx.empty());
	EXPECT_EQ(rx.back().value, 0xe5);
	const std::uint64_t eleven_bits = 1'145'833;
	EXPECT_GE(vcd.end, rx.back().start + eleven_bits) << "the trace stops inside the last character";

	if (!have_sigrok_cli()) {
		GTEST_SKIP() << "sigrok-cli not installed (./test.sh installs it)";
	}
	std::string decoded = sigrok_decode(vcd_path, "uart:baudrate=9600:parity=even:tx=tx:rx=rx -A uart=rx-data");
	std::vector<std::string> bytes = lines_of(decoded);
	ASSERT_GE(bytes.size(), frame.size()) << decoded;
	std::string last16;
	for (std::size_t k = bytes.size() - frame.size(); k < bytes.size(); ++k)
		last16 += bytes[k] + "\n";
	EXPECT_EQ(last16, "uart-1: 01\nuart-1: 00\nuart-1: 0C\nuart-1: D0\nuart-1: D1\nuart-1: D2\nuart-1: D3\n"
			  "uart-1: D4\nuart-1: D5\nuart-1: D6\nuart-1: D7\nuart-1: D8\nuart-1: D9\nuart-1: DA\n"
			  "uart-1: DB\nuart-1: E5\n");
}

// A device stopped in the middle of a byte it sends, the rest of it 0101:
// the bus clear lets SDA go and never drives it against the device, so the
// only contention in the trace is the ACK handover of the byte 01 (the
// module still drives its last bit, a 1, as the controller pulls SDA low
// for its ACK, until the ACK clock lets it go: 103.7 us).  A device that
// takes SDA again after the clear's STOP fails the write.
struct StuckTraceCase {
	const char *name;
	const char *fault;
	int status;
	const char *line;
};

void PrintTo(const StuckTraceCase &c, std::ostream *os) { *os << c.name; }

class StuckTrace : public ::testing::TestWithParam<StuckTraceCase> {};

TEST_P(StuckTrace, ShowsNoContentionButTheAckHandover)
{
	const StuckTraceCase &c = GetParam();
	Scratch dir;
	const std::string vcd_path = dir.path("i2c.vcd");
	Outcome r = glentctl({"--sim", "sm", "--fault", c.fault, "--trace", vcd_path, "write", "01", "02"});
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_THAT(r.out, HasSubstr(c.line));

	Vcd vcd = read_vcd(vcd_path);
	std::vector<std::uint64_t> lengths;
	std::uint64_t since = 0;
	for (const auto &[t, level] : vcd.of("i2c.contention")) {
		if (level == '1')
			since = t;
		else if (since)
			lengths.push_back(t - std::exchange(since, 0));
	}
	EXPECT_EQ(lengths, (c.status == 0 ? std::vector<std::uint64_t>{103'700} : std::vector<std::uint64_t>{}));
}

INSTANTIATE_TEST_SUITE_P(
	Faults, StuckTrace,
	::testing::Values(StuckTraceCase{"stuck_in_read_byte", "stuck-in-read-byte:0101", 0,
					 "<4>glent: I2C bus cleared: SDA let go after 1 clock pulse   (warning)"},
			  StuckTraceCase{
				  "stuck_again", "stuck-again:0101", 4,
				  "<4>glent: I2C SDA held low by a device before START, bus not free   (warning)"}),
	testing_support::ByName());

TEST(Trace, I2cEdgesCarryTheWriteAndTheReadAt0x71)
{
	Scratch dir;
	const std::string vcd_path = dir.path("i2c.vcd");
	Outcome r = glentctl({"--sim", "sm", "--trace", vcd_path, "--respond", "11 22 33 44", "send", "01 a5 5a"});
	ASSERT_EQ(r.status, 0) << r.err;

	Vcd vcd = read_vcd(vcd_path);
	for (const char *line : {"i2c.scl", "i2c.sda", "i2c.contention", "i2c.reset"})
		EXPECT_TRUE(vcd.ids.count(line)) << line;
	EXPECT_EQ(decode_i2c(vcd), (std::vector<std::string>{"S", "W71+", "01+", "A5+", "5A+", "P", "S", "R71+", "11+",
							     "22+", "33+", "44-", "P"}));

	if (!have_sigrok_cli()) {
		GTEST_SKIP() << "sigrok-cli not installed (./test.sh installs it)";
	}
	std::string decoded =
		sigrok_decode(vcd_path, "i2c:scl=scl:sda=sda -A i2c=address-read:address-write:data-read:data-write");
	EXPECT_EQ(decoded, "i2c-1: Write\ni2c-1: Address write: 71\ni2c-1: Data write: 01\ni2c-1: Data write: A5\n"
			   "i2c-1: Data write: 5A\ni2c-1: Read\ni2c-1: Address read: 71\ni2c-1: Data read: 11\n"
			   "i2c-1: Data read: 22\ni2c-1: Data read: 33\ni2c-1: Data read: 44\n");
}

// Each board's GTKWave save file shows lines that its trace has.
TEST(Trace, EachBoardsGtkwaveSaveFileNamesItsLines)
{
	Scratch dir;
	for (const char *board : {"pelna", "sm"}) {
		SCOPED_TRACE(board);
		Outcome r = glentctl({"--sim", board, "--trace", dir.path("t.vcd"), "send", "01"});
		ASSERT_EQ(r.status, 0) << r.err;
		Vcd vcd = read_vcd(dir.path("t.vcd"));
		std::ifstream in(std::string(GLENT_SOURCE_DIR "/sim/boards/") + board + "/" + board + ".gtkw");
		ASSERT_TRUE(in);
		std::size_t shown = 0;
		for (std::string line; std::getline(in, line);) {
			if (line.empty() || std::string("[@*-").find(line[0]) != std::string::npos)
				continue;
			ASSERT_EQ(line.rfind("board.", 0), 0u) << line;
			EXPECT_TRUE(vcd.ids.count(line.substr(6))) << line << " is not in the trace";
			++shown;
		}
		EXPECT_EQ(shown, vcd.ids.size()) << "every traced line is shown";
	}
}
