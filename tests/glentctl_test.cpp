// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl run as a user runs it, as a process: what it prints for each
// board, its JSON read back, the hex it refuses, the exit status and message
// of each error, the timeline, and a trace whose edges carry the bytes that
// were sent.
#include "support/case_names.h"
#include "support/glentctl_run.h"
#include "support/vcd_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

namespace {

// --- running the tool ------------------------------------------------------

using testing_support::command_output;
using testing_support::decode_i2c;
using testing_support::decode_uart;
using testing_support::glentctl;
using testing_support::hex_args;
using testing_support::How;
using testing_support::Json;
using testing_support::json_lines;
using testing_support::JsonArray;
using testing_support::JsonObject;
using testing_support::lines_of;
using testing_support::op_results;
using testing_support::ops_named;
using testing_support::Outcome;
using testing_support::read_vcd;
using testing_support::Scratch;
using testing_support::uart_chars;
using testing_support::UartChar;
using testing_support::Vcd;

bool have_sigrok_cli() { return std::system("sigrok-cli --version >/dev/null 2>&1") == 0; }

// What sigrok-cli's decoder (with its options and annotations) reads from a
// trace, with its messages.
std::string sigrok_decode(const std::string &vcd_path, const std::string &decoder)
{
	return command_output("sigrok-cli -I vcd:downsample=100 -i " + vcd_path + " -P " + decoder + " 2>&1");
}

} // namespace

// --- what it prints -----------------------------------------------------------

struct PrintCase {
	const char *name;
	std::vector<std::string> args;
	std::vector<std::string> expected; // lines that must appear, in this order
};

class Printing : public ::testing::TestWithParam<PrintCase> {};

TEST_P(Printing, ShowsEachOperationAndTheDecodedAnswer)
{
	const PrintCase &c = GetParam();
	Outcome r = glentctl(c.args);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	std::vector<std::string> lines = lines_of(r.out);
	std::size_t at = 0;
	for (const std::string &want : c.expected) {
		while (at < lines.size() && lines[at].rfind(want, 0) != 0)
			++at;
		EXPECT_LT(at, lines.size()) << "no line starting \"" << want << "\" in order in:\n" << r.out;
	}
}

INSTANTIATE_TEST_SUITE_P(
	Boards, Printing,
	::testing::Values(
		// The controller model echoes a command that no script names.
		PrintCase{"uart_default_answer",
			  {"--sim", "pelna", "send", "01", "a5"},
			  {"load glent on the simulated UART board: ok", "open /dev/glent: ok  (0.000 ms)",
			   "write 01 a5: ok, command taken (returned 0)  (13", "read 260: 6 bytes", "  header   80 01",
			   "  length   02 (2 data bytes)", "  data     01 a5", "  trailer  29"}},
		PrintCase{"uart_scripted_frame_of_20_bytes",
			  {"--sim", "pelna", "--respond", "90 02 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 7f",
			   "send", "0x05"},
			  {"write 05: ok, command taken (returned 0)", "read 260: 20 bytes", "  header   90 02",
			   "  length   10 (16 data bytes)",
			   "  data     00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", "  trailer  7f"}},
		PrintCase{"uart_read_before_any_write",
			  {"--sim", "pelna", "read"},
			  {"read 260: 0 bytes", "  (no stored response"}},
		PrintCase{"i2c_answer",
			  {"--sim", "sm", "--respond", "de,ad,be,ef", "send", "01a5"},
			  {"load glent on the simulated I2C board: ok", "open /dev/glent: ok",
			   "write 01 a5: ok, command taken (returned 0)", "read 260: 4 bytes",
			   "  answer   de ad be ef"}},
		PrintCase{"i2c_read_alone",
			  {"--sim", "sm", "--respond", "01 02 03 04", "read", "--len", "4"},
			  {"read 4: 4 bytes", "  answer   01 02 03 04"}},
		PrintCase{"neither_board_flag",
			  {"--sim", "none", "send", "01"},
			  {"load glent on a simulated host with neither board flag: ok", "write 01: ok",
			   "read 260: 0 bytes"}}),
	testing_support::ByName());

TEST(Printing, KernelLinesComeWithTheirLevels)
{
	Outcome r = glentctl({"--sim", "sm", "--fault", "absent", "write", "01"});
	EXPECT_EQ(r.status, 4);
	EXPECT_THAT(r.out, HasSubstr("<2>Glent Write Failed   (crit)"));
	EXPECT_THAT(r.out, HasSubstr("bitbang_i2c_read_ack failed   (default level)"));
}

// Each hardware fault that the module no longer reports as success, as a
// user sees it: the kernel's lines say what was found, and the write fails
// (exit status 4), but for the UART board without its GPIO block, whose
// exchange runs without the direction and reset lines.
struct HardwareFaultCase {
	const char *name;
	std::vector<std::string> args;
	std::vector<std::string> lines; // in standard output, with their levels
	int status = 4;
};

class HardwareFaults : public ::testing::TestWithParam<HardwareFaultCase> {};

TEST_P(HardwareFaults, ShowTheirKernelLinesAndFailTheWrite)
{
	const HardwareFaultCase &c = GetParam();
	Outcome r = glentctl(c.args);
	EXPECT_EQ(r.status, c.status) << r.out << r.err;
	for (const std::string &l : c.lines)
		EXPECT_THAT(r.out, HasSubstr(l));
	if (c.status == 4)
		EXPECT_THAT(r.out, HasSubstr("<2>Glent Write Failed   (crit)"));
}

INSTANTIATE_TEST_SUITE_P(
	Modes, HardwareFaults,
	::testing::Values(
		HardwareFaultCase{"no_uart",
				  {"--sim", "pelna", "--fault", "no-uart", "send", "01"},
				  {"<4>glent: no UART1 at 0x2F8: its LSR reads 0xFF   (warning)"}},
		HardwareFaultCase{"unpaced_parity_error",
				  {"--sim", "pelna", "--fault", "unpaced-parity-error:8", "send", "01", "02", "03",
				   "04", "05", "06"},
				  {"<4>glent: UART1 parity error at frame byte 8   (warning)"}},
		HardwareFaultCase{"parity_error",
				  {"--sim", "pelna", "--fault", "parity-error:2", "send", "01"},
				  {"<4>glent: UART1 parity error at frame byte 2   (warning)"}},
		HardwareFaultCase{"framing_error",
				  {"--sim", "pelna", "--fault", "framing-error:0", "send", "01"},
				  {"<4>glent: UART1 framing error at frame byte 0   (warning)"}},
		HardwareFaultCase{"break",
				  {"--sim", "pelna", "--fault", "break:3", "send", "01"},
				  {"<4>glent: UART1 break at frame byte 3   (warning)"}},
		HardwareFaultCase{"sda_held_low",
				  {"--sim", "sm", "--fault", "sda-held-low", "send", "01"},
				  {"<4>glent: I2C SDA held low by a device before START, bus not free   (warning)"}},
		HardwareFaultCase{"sda_held_low_three_pulses",
				  {"--sim", "sm", "--fault", "sda-held-low:3", "send", "01"},
				  {"<4>glent: I2C bus cleared: SDA let go after 3 clock pulses   (warning)"},
				  0},
		HardwareFaultCase{"stuck_in_read_byte",
				  {"--sim", "sm", "--fault", "stuck-in-read-byte:0101", "send", "01"},
				  {"<4>glent: I2C bus cleared: SDA let go after 1 clock pulse   (warning)"},
				  0},
		HardwareFaultCase{"stuck_again",
				  {"--sim", "sm", "--fault", "stuck-again:0001", "send", "01"},
				  {"<4>glent: I2C SDA held low by a device before START, bus not free   (warning)",
				   "bitbang_i2c_send_start failed"}},
		HardwareFaultCase{"config_read_fails_uart",
				  {"--sim", "pelna", "--fault", "config-read-fails", "send", "01"},
				  {"<2>glent: GPIOBASE of 8086:25a1 unreadable, no GPIO block   (crit)"},
				  0},
		HardwareFaultCase{"config_read_fails_i2c",
				  {"--sim", "sm", "--fault", "config-read-fails", "send", "01"},
				  {"<2>glent: GPIOBASE of 8086:2916 unreadable, no GPIO block   (crit)",
				   "bitbang_i2c_send_start failed"}}),
	testing_support::ByName());

TEST(Printing, HelpShowsEveryCommandWithAnExampleAndTheExitStatuses)
{
	Outcome r = glentctl({"--help"});
	EXPECT_EQ(r.status, 0);
	for (const char *command : {"send", "write", "read", "reopen"}) {
		EXPECT_THAT(r.out, ::testing::ContainsRegex(std::string("\n  ") + command + " +[^\n]*\n"));
		EXPECT_THAT(r.out, ::testing::ContainsRegex(std::string("\n  glentctl [^\n]*") + command + " "))
			<< "no example of " << command;
	}
	for (const char *want : {"HEX...:", "[--len N]", "silent", "byte-missing:POS", "absent", "nack-at-byte",
				 "Exit status", "EPERM", "EBUSY", "-d,--device", "-j,--json", "-t,--timeline",
				 "-s,--sim", "-r,--raw", "-k,--keep-going", "-f,--file", "-V,--version"})
		EXPECT_THAT(r.out, HasSubstr(want));
}

// A user copies an example from --help: each one on a simulated board must
// run to its end, its last call succeeding (an example that shows a failed
// call on the way says --keep-going), with its trace file in a scratch
// directory.
TEST(Printing, HelpExamplesOnSimulatedBoardsRunToTheirEnd)
{
	Outcome help = glentctl({"--help"});
	ASSERT_EQ(help.status, 0);
	Scratch scratch;
	int tried = 0;
	for (const std::string &line : lines_of(help.out)) {
		if (line.rfind("  glentctl --sim ", 0) != 0)
			continue;
		std::vector<std::string> args{"--json"};
		std::istringstream words(line.substr(std::string("  glentctl").size()));
		for (std::string w; words >> w;)
			args.push_back(args.back() == "--trace" ? scratch.path(w) : w);
		bool keep_going = std::find(args.begin(), args.end(), "-k") != args.end() ||
				  std::find(args.begin(), args.end(), "--keep-going") != args.end();
		Outcome r = glentctl(args);
		std::vector<Json> ops = json_lines(r.out);
		auto last = std::find_if(ops.rbegin(), ops.rend(), [](const Json &op) {
			const std::string name = op["op"].str();
			return name == "write" || name == "read" || name == "reopen";
		});
		ASSERT_NE(last, ops.rend()) << line << "\n" << r.out << r.err;
		EXPECT_TRUE((*last)["ok"].boolean()) << line << ": stops at a failed call\n" << r.out << r.err;
		EXPECT_TRUE(r.status == 0 || keep_going) << line << ": exit status " << r.status << "\n" << r.err;
		++tried;
	}
	EXPECT_GT(tried, 0) << help.out;
}

// --- JSON -----------------------------------------------------------------

TEST(Json, OneObjectPerOperationOnTheUartBoard)
{
	Outcome r = glentctl({"--sim", "pelna", "--json", "--respond", "80 01 03 aa bb cc 5e", "send", "01", "02"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<Json> ops = json_lines(r.out);
	ASSERT_EQ(ops.size(), 5u) << r.out;
	EXPECT_EQ(ops[4]["op"].str(), "exit");
	EXPECT_EQ(ops[4]["status"].num(), 0);
	ops.pop_back();
	const char *names[] = {"load", "open", "write", "read"};
	for (std::size_t i = 0; i < ops.size(); ++i) {
		EXPECT_EQ(ops[i]["op"].str(), names[i]);
		EXPECT_TRUE(ops[i]["ok"].boolean());
	}
	EXPECT_EQ(ops[0]["board"].str(), "pelna");
	EXPECT_EQ(ops[2]["bytes"].str(), "01 02");
	EXPECT_EQ(ops[2]["count"].num(), 2);
	EXPECT_EQ(ops[2]["result"].num(), 0);
	const Json &read = ops[3];
	EXPECT_EQ(read["result"].num(), 7);
	EXPECT_EQ(read["data"].str(), "80 01 03 aa bb cc 5e");
	EXPECT_EQ(read["frame"]["header"].str(), "80 01");
	EXPECT_EQ(read["frame"]["length"].num(), 3);
	EXPECT_EQ(read["frame"]["data"].str(), "aa bb cc");
	EXPECT_EQ(read["frame"]["trailer"].str(), "5e");

	// One clock: each call starts where the one before it ended, but for
	// the write.  An open on this board returns at once, having queued the
	// module's work item, which the kernel thread runs as the open returns:
	// the UART set-up and the reset line low (19 port accesses) before the
	// write comes, which then waits out the rest of the controller's reset.
	for (std::size_t i = 1; i < ops.size(); ++i)
		EXPECT_NEAR(ops[i]["start_ms"].num(),
			    ops[i - 1]["start_ms"].num() + ops[i - 1]["ms"].num() + (i == 2 ? 0.019 : 0.0), 1e-6);
	EXPECT_EQ(ops[1]["ms"].num(), 0.0);
	EXPECT_GE(ops[2]["ms"].num(), 1300.0);
}

TEST(Json, FailuresCarryTheErrnoAndTheKernelLog)
{
	Outcome r = glentctl({"--sim", "sm", "--json", "--fault", "nack-at-byte:1", "write", "01 02 03"});
	EXPECT_EQ(r.status, 4);
	std::vector<Json> ops = json_lines(r.out);
	ASSERT_EQ(ops.size(), 4u) << r.out;
	const Json &w = ops[2];
	EXPECT_EQ(w["op"].str(), "write");
	EXPECT_FALSE(w["ok"].boolean());
	EXPECT_FALSE(w.has("result"));
	EXPECT_EQ(w["errno"].num(), EPERM);
	EXPECT_EQ(w["error"].str(), "EPERM");
	EXPECT_EQ(w["message"].str(), std::strerror(EPERM));
	const JsonArray &log = w["log"].array();
	ASSERT_FALSE(log.empty());
	const Json &last = log.back();
	EXPECT_EQ(last["raw"].str(), "<2>Glent Write Failed\n");
	EXPECT_EQ(last["text"].str(), "Glent Write Failed\n");
	EXPECT_EQ(last["level"].num(), 2);
	EXPECT_TRUE(log.front()["level"].is_null()) << "a line without <N>";
}

TEST(Json, TheI2cAnswerAndTheTimelineParse)
{
	Outcome r = glentctl({"--sim", "sm", "--json", "--timeline", "--respond", "11 22 33 44", "send", "01"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<Json> objs = json_lines(r.out);
	ASSERT_EQ(objs.size(), 6u);
	EXPECT_EQ(objs[3]["answer"].str(), "11 22 33 44");
	EXPECT_FALSE(objs[3].has("frame"));
	const JsonArray &rows = objs[4]["timeline"].array();
	ASSERT_FALSE(rows.empty());
	std::vector<std::string> wire;
	for (const Json &row : rows)
		if (row["side"].str() == "wire")
			wire.push_back(row["text"].str());
	EXPECT_THAT(wire, ::testing::IsSupersetOf({"START", "address 71 write ACK", "data 01 ACK",
						   "address 71 read ACK", "data 44 NACK", "STOP"}));
}

// --- refused hex, and the forms accepted ---------------------------------

TEST(Hex, RefusedBeforeTheDeviceIsOpenedNamingTheBadToken)
{
	struct Case {
		std::vector<std::string> hex;
		std::string token;
	};
	const Case cases[] = {
		{{"zz"}, "'zz'"},        {{"01", "1a5"}, "'1a5'"}, {{"0x"}, "'0x'"},     {{"0x123"}, "'0x123'"},
		{{"01,0xg1"}, "'0xg1'"}, {{"01 -5"}, "'-5'"},      {{"0o17"}, "'0o17'"}, {{"a5;"}, "'a5;'"},
	};
	for (const Case &c : cases) {
		std::vector<std::string> args{"--device", "/nonexistent/glent", "send"};
		args.insert(args.end(), c.hex.begin(), c.hex.end());
		Outcome r = glentctl(args);
		SCOPED_TRACE(c.token);
		EXPECT_EQ(r.status, 2);
		EXPECT_THAT(r.err, HasSubstr("not hex in send: " + c.token));
		// The device was never opened: no ENOENT, nothing on stdout.
		EXPECT_THAT(r.err, Not(HasSubstr("ENOENT")));
		EXPECT_EQ(r.out, "");
	}
	Outcome r = glentctl({"--sim", "sm", "--respond", "11 22 33 4g", "read"});
	EXPECT_EQ(r.status, 2);
	EXPECT_THAT(r.err, HasSubstr("not hex in --respond: '4g'"));
	// A character of several bytes is named whole.
	Outcome accent = glentctl({"--sim", "sm", "write", "a\xc3\xa9"});
	EXPECT_THAT(accent.err, HasSubstr("not hex in write: 'a\xc3\xa9': not a hex digit: '\xc3\xa9'"));
	EXPECT_EQ(r.out, "");
}

TEST(Hex, TheThreeSpellingsGiveTheSameBytes)
{
	const std::vector<std::vector<std::string>> spellings = {
		{"01", "a5", "ff"}, {"01 a5 ff"},           {"01a5ff"},
		{"0x01,0xA5,0xFF"}, {"0x1", "0xa5,", "FF"}, {"01a5", "0xff"},
	};
	for (const auto &hex : spellings) {
		std::vector<std::string> args{"--sim", "sm", "--json", "write"};
		args.insert(args.end(), hex.begin(), hex.end());
		Outcome r = glentctl(args);
		ASSERT_EQ(r.status, 0) << r.err;
		std::vector<Json> ops = json_lines(r.out);
		ASSERT_EQ(ops.size(), 4u);
		EXPECT_EQ(ops[2]["bytes"].str(), "01 a5 ff") << hex[0];
	}
}

// --- errors: exit status and message ---------------------------------------

struct ErrorCase {
	const char *name;
	std::vector<std::string> args;
	int status;
	std::vector<std::string> message; // all in standard error
};

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, ExitStatusAndMessage)
{
	const ErrorCase &c = GetParam();
	Outcome r = glentctl(c.args);
	EXPECT_EQ(r.status, c.status) << r.out << r.err;
	for (const std::string &m : c.message)
		EXPECT_THAT(r.err, HasSubstr(m));
	for (const char *leak : {"terminate called", "what()", "std::", "CLI::"})
		EXPECT_THAT(r.err, Not(HasSubstr(leak)));
	// A usage message is one line, naming what was given, then one line
	// pointing at the help and the man page; nothing runs.
	if (c.status == 2 && r.out.empty()) {
		EXPECT_THAT(r.err, ::testing::MatchesRegex(
					   "glentctl: [^\n]+\nRun glentctl --help, or see glentctl\\(1\\)\\.\n"));
	}
}

const std::string too_long = std::string(261 * 2, '0');

INSTANTIATE_TEST_SUITE_P(
	All, Errors,
	::testing::Values(
		ErrorCase{"device_busy",
			  {"--sim", "pelna", "--held-open", "send", "01"},
			  3,
			  {"cannot open /dev/glent: Device or resource busy (EBUSY)",
			   "another program has the device open"}},
		ErrorCase{"device_busy_i2c", {"--sim", "sm", "--held-open", "read"}, 3, {"(EBUSY)"}},
		ErrorCase{"no_such_device_node",
			  {"--device", "/nonexistent/glent", "send", "01"},
			  3,
			  {"cannot open /nonexistent/glent: No such file or directory (ENOENT)"}},
		ErrorCase{"command_too_long_uart",
			  {"--sim", "pelna", "write", too_long},
			  2,
			  {"write failed: Invalid argument (EINVAL)", "at most 260 bytes, this one has 261"}},
		ErrorCase{"command_too_long_i2c", {"--sim", "sm", "send", too_long}, 2, {"(EINVAL)"}},
		ErrorCase{"i2c_read_below_4_bytes",
			  {"--sim", "sm", "read", "--len", "3"},
			  2,
			  {"read failed: Invalid argument (EINVAL)", "4 bytes"}},
		ErrorCase{"absent_i2c_controller",
			  {"--sim", "sm", "--fault", "absent", "send", "01"},
			  4,
			  {"write failed: Operation not permitted (EPERM)",
			   "the simulated kernel's lines above say more"}},
		ErrorCase{"silent_uart_controller",
			  {"--sim", "pelna", "--fault", "silent", "send", "01"},
			  4,
			  {"(EPERM)"}},
		ErrorCase{"missing_frame_byte",
			  {"--sim", "pelna", "--fault", "byte-missing:4", "send", "01"},
			  4,
			  {"(EPERM)"}},
		ErrorCase{"i2c_read_of_absent_controller",
			  {"--sim", "sm", "--fault", "absent", "read"},
			  4,
			  {"read failed: Operation not permitted (EPERM)", "did not answer"}},
		ErrorCase{"unknown_option", {"--sim", "pelna", "--loud", "send", "01"}, 2, {"--loud"}},
		ErrorCase{"no_command", {"--sim", "pelna"}, 2, {"no command given; give one of send, write", "--help"}},
		ErrorCase{"no_bytes", {"--sim", "pelna", "send"}, 2, {"send: needs the command's bytes, HEX..."}},
		ErrorCase{"no_bytes_before_the_next_command",
			  {"--sim", "pelna", "write", "read"},
			  2,
			  {"write: needs the command's bytes"}},
		ErrorCase{"sim_without_its_board",
			  {"--sim"},
			  2,
			  {"--sim: needs a board: pelna (or uart), sm (or vask, i2c) or none"}},
		ErrorCase{"device_without_its_path", {"--device", "--json", "read"}, 2, {"--device: needs PATH"}},
		ErrorCase{"device_empty", {"--device", "", "read"}, 2, {"--device: needs PATH, not an empty name"}},
		ErrorCase{"unknown_board",
			  {"--sim", "other", "send", "01"},
			  2,
			  {"--sim other: no such board; give pelna (or uart)"}},
		ErrorCase{"unknown_board_to_decode", {"--board", "uart2", "read"}, 2, {"--board uart2: no such board"}},
		ErrorCase{
			"trace_needs_sim", {"--trace", "x.vcd", "send", "01"}, 2, {"--trace: needs a simulated board"}},
		ErrorCase{"trace_empty",
			  {"--sim", "sm", "--trace", "", "send", "01"},
			  2,
			  {"--trace: needs FILE.vcd, not an empty name"}},
		ErrorCase{"fault_needs_sim",
			  {"--fault", "silent", "send", "01"},
			  2,
			  {"--fault: needs a simulated board"}},
		ErrorCase{"device_and_sim",
			  {"--sim", "sm", "--device", "/dev/null", "send", "01"},
			  2,
			  {"give one of them"}},
		ErrorCase{"board_and_sim",
			  {"--sim", "sm", "--board", "sm", "send", "01"},
			  2,
			  {"--board: for a real device"}},
		ErrorCase{"force_and_sim",
			  {"--sim", "sm", "--force", "send", "01"},
			  2,
			  {"--force: for a real device's node"}},
		ErrorCase{"count_of_nothing",
			  {"--sim", "sm", "--count", "0", "read"},
			  2,
			  {"--count 0: not a count of rounds; give 1 to"}},
		ErrorCase{"interval_negative",
			  {"--sim", "sm", "--interval", "-5", "read"},
			  2,
			  {"--interval -5: not a pause in milliseconds"}},
		ErrorCase{"timeout_of_nothing",
			  {"--sim", "sm", "--timeout", "0", "read"},
			  2,
			  {"--timeout 0: not a time in seconds"}},
		ErrorCase{"timeout_not_a_time",
			  {"--sim", "sm", "--timeout", "1s", "read"},
			  2,
			  {"--timeout 1s: not a time in seconds"}},
		ErrorCase{"unknown_fault",
			  {"--sim", "sm", "--fault", "silent", "send", "01"},
			  2,
			  {"no fault 'silent'", "absent, nack-at-byte, held-in-reset"}},
		ErrorCase{"fault_without_its_position",
			  {"--sim", "pelna", "--fault", "byte-late", "send", "01"},
			  2,
			  {"byte-late:POS[:MS]"}},
		ErrorCase{"i2c_answer_is_4_bytes",
			  {"--sim", "sm", "--respond", "11 22 33", "read"},
			  2,
			  {"4 bytes, not 3"}},
		ErrorCase{"trace_not_writable",
			  {"--sim", "sm", "--trace", "/nonexistent/dir/t.vcd", "send", "01"},
			  1,
			  {"cannot write the trace to /nonexistent/dir/t.vcd"}},
		ErrorCase{"unknown_command",
			  {"--sim", "pelna", "frob"},
			  2,
			  {"unknown command 'frob'; commands: send, write, read, reopen", "glentctl(1)"}},
		ErrorCase{"unknown_command_after_another",
			  {"--sim", "pelna", "read", "frob"},
			  2,
			  {"unknown command 'frob'"}},
		ErrorCase{"len_not_a_number",
			  {"--sim", "sm", "read", "--len", "abc"},
			  2,
			  {"read --len abc: not a buffer size; give a whole number of bytes, 0 to 65536"}},
		ErrorCase{"len_negative",
			  {"--sim", "sm", "read", "--len", "-1"},
			  2,
			  {"read --len -1: not a buffer size"}},
		ErrorCase{"len_too_large",
			  {"--sim", "sm", "read", "-l", "65537"},
			  2,
			  {"read --len 65537: not a buffer size"}},
		ErrorCase{"len_without_its_size", {"--sim", "sm", "read", "--len"}, 2, {"read --len: needs N"}},
		ErrorCase{"len_without_its_option",
			  {"--sim", "sm", "read", "4"},
			  2,
			  {"read 4: the buffer's size goes after --len: read --len 4"}},
		ErrorCase{"option_mistyped",
			  {"--sim", "sm", "--jsn", "read"},
			  2,
			  {"unknown option '--jsn'; did you mean --json?"}},
		ErrorCase{"command_mistyped",
			  {"--sim", "sm", "sned", "01"},
			  2,
			  {"unknown command 'sned'", "did you mean send?"}},
		ErrorCase{"reopen_takes_nothing",
			  {"--sim", "sm", "reopen", "--len", "4"},
			  2,
			  {"reopen: no option --len"}},
		ErrorCase{"raw_and_json", {"--sim", "sm", "--raw", "--json", "read"}, 2, {"--raw and --json"}},
		ErrorCase{"raw_and_timeline", {"--sim", "sm", "-r", "-t", "read"}, 2, {"leave out --timeline"}},
		ErrorCase{"script_unreadable",
			  {"--sim", "sm", "--file", "/nonexistent/ops"},
			  2,
			  {"--file /nonexistent/ops: cannot read it"}},
		ErrorCase{"script_is_a_directory",
			  {"--sim", "sm", "--file", "/"},
			  2,
			  {"--file /: a directory, not a script"}}),
	testing_support::ByName());

// --- several operations in one run -----------------------------------------------

// One host, one open file: a read with a short buffer fails and leaves the
// stored frame, which a later read and a read after a close and an open
// still get.  The first failure ends the run, unless --keep-going.
TEST(Run, OperationsRunInOrderOnOneHostAndStopAtTheFirstFailure)
{
	const std::vector<std::string> steps = {"write", "01", "02", "read", "--len", "4", "read", "reopen", "read"};
	std::vector<std::string> args = {"--sim", "pelna", "--json"};
	args.insert(args.end(), steps.begin(), steps.end());
	Outcome stopped = glentctl(args);
	EXPECT_EQ(stopped.status, 2) << "a buffer too short for the stored frame is the caller's mistake";
	EXPECT_EQ(op_results(stopped.out),
		  (std::vector<std::string>{"load ok", "open ok", "write ok", "read failed", "exit"}));
	EXPECT_THAT(stopped.err, HasSubstr("the stored response is longer than --len 4"));

	args.insert(args.begin() + 3, "--keep-going");
	Outcome all = glentctl(args);
	EXPECT_EQ(all.status, 2) << "the first failure's status";
	EXPECT_EQ(op_results(all.out), (std::vector<std::string>{"load ok", "open ok", "write ok", "read failed",
								 "read ok", "reopen ok", "read ok", "exit"}));
	std::vector<Json> ops = json_lines(all.out);
	ASSERT_EQ(ops.size(), 8u);
	EXPECT_EQ(ops[4]["data"].str(), "80 01 02 01 02 86");
	EXPECT_EQ(ops[6]["data"].str(), "80 01 02 01 02 86") << "the stored frame survives a close and an open";
	EXPECT_EQ(ops[5]["ms"].num(), 0.0) << "an open on the UART board returns at once";
	EXPECT_GE(ops[6]["ms"].num(), 1300.0) << "the first read after it waits for the controller's reset";
}

// A script holds the same words as the command line, a command or more a
// line, and runs exactly as they would; its errors name the line.
TEST(Run, AScriptFileRunsAsTheSameCommandLine)
{
	Scratch dir;
	const std::string script = dir.path("ops");
	std::ofstream(script) << "# a stored frame, read twice\nwrite 01 02\n\nread --len 4   # too short\n"
				 "read\nreopen read -l 6\n";
	Outcome from_file = glentctl({"--sim", "pelna", "-k", "-f", script});
	Outcome typed = glentctl({"--sim", "pelna", "-k", "write", "01", "02", "read", "--len", "4", "read", "reopen",
				  "read", "-l", "6"});
	EXPECT_EQ(from_file.status, 2);
	EXPECT_EQ(from_file.out, typed.out);
	EXPECT_EQ(from_file.err, typed.err);
	EXPECT_THAT(from_file.out, HasSubstr("reopen /dev/glent: ok"));
	EXPECT_THAT(from_file.out, HasSubstr("read 6: 6 bytes"));

	// The script's commands come first, then the command line's.
	Outcome both = glentctl({"--sim", "pelna", "--json", "--file", script, "-k", "read"});
	const std::vector<std::string> ops = op_results(both.out);
	ASSERT_EQ(ops.size(), 9u);
	EXPECT_EQ(ops[7], "read ok");

	std::ofstream(script) << "write 01\nread --len 4x\n";
	Outcome bad = glentctl({"--sim", "pelna", "-f", script});
	EXPECT_EQ(bad.status, 2);
	EXPECT_THAT(bad.err, HasSubstr(script + ":2: read --len 4x: not a buffer size"));
	EXPECT_EQ(bad.out, "") << "nothing runs when a line is refused";
}

// A script line may say what its command's last call must give: a result,
// an errno, a read's bytes.  An expected failure is no failure; anything
// else is exit status 5 with the line and what came instead.
TEST(Run, AScriptChecksEachStepAgainstWhatItExpects)
{
	Scratch dir;
	const std::string script = dir.path("checks");
	std::ofstream(script) << "write 01 02 => 0\nread -l 4 => EPERM\nread => 6 80 01 02 01 02 86\n";
	Outcome met = glentctl({"--sim", "pelna", "--file", script});
	EXPECT_EQ(met.status, 0) << met.err;
	EXPECT_EQ(met.err, "") << "an expected EPERM is not reported as a failure";
	EXPECT_THAT(met.out, HasSubstr("read 4: failed, EPERM (expected)"));

	struct Case {
		const char *line;
		const char *message;
	};
	const Case unmet[] = {
		{"write 01 02 => EPERM", ":1: write: expected EPERM, got 0"},
		{"read => 6 80 01 02 01 02 87", ":1: read: expected 6 80 01 02 01 02 87, got 0"},
		{"write 01\nread -l 4 => 4", ":2: read: expected 4, got EPERM"},
	};
	for (const Case &c : unmet) {
		std::ofstream(script) << c.line << "\nreopen\n";
		Outcome r = glentctl({"--sim", "pelna", "--file", script});
		SCOPED_TRACE(c.line);
		EXPECT_EQ(r.status, 5);
		EXPECT_THAT(r.err, HasSubstr(script + c.message));
		EXPECT_THAT(r.err, Not(HasSubstr("read failed"))) << "one message: the expectation's";
		EXPECT_THAT(r.out, Not(HasSubstr("reopen"))) << "the run stops there";
	}

	const Case refused[] = {
		{"read => EFROB", ":1: => EFROB: no such errno name"},
		{"write 01 read => 0", ":1: => is for a line of one command"},
		{"read => 4 zz", ":1: not hex after => 4: 'zz'"},
		{"read =>", ":1: =>: nothing after it"},
	};
	for (const Case &c : refused) {
		std::ofstream(script) << c.line << "\n";
		Outcome r = glentctl({"--sim", "pelna", "--file", script});
		SCOPED_TRACE(c.line);
		EXPECT_EQ(r.status, 2);
		EXPECT_THAT(r.err, HasSubstr(script + c.message));
	}
}

// "answer COMMAND with ANSWER" tells a simulated controller what to answer
// that command (on the I2C board: what the reads after its write give); a
// command the script does not answer gets --respond's or the model's.
// --controller-table lists what the script sends and is to answer, for a
// controller that ends a command by its bytes (the kernel test's peer).
TEST(Run, AScriptsAnswerLinesTellTheController)
{
	Scratch dir;
	const std::string script = dir.path("answers");
	std::ofstream(script) << "answer 02 10 with a5 00 00 5a   # the shortest frame\n"
				 "send 02 10 => 4 a5 00 00 5a\nsend 02 11 => 6 80 01 02 02 11 96\n"
				 "write 02 10 02 10 read\nwrite "
			      << too_long << "\n";
	Outcome uart = glentctl({"--sim", "pelna", "-k", "-r", "--file", script});
	EXPECT_EQ(uart.status, 2) << uart.err; // the write of 261 bytes: EINVAL
	EXPECT_EQ(uart.out, "a5 00 00 5a\n80 01 02 02 11 96\n80 01 04 02 10 02 10 a9\n");
	Outcome table = glentctl({"--controller-table", "--file", script});
	EXPECT_EQ(table.status, 0) << table.err;
	EXPECT_EQ(table.out, "02 10 with a5 00 00 5a\n02 11\n02 10 02 10\n") << "each command once, none too long";

	std::ofstream(script) << "answer 01 with 11 22 33 44\nsend 02 => 4 55 66 77 88\nsend 01 => 4 11 22 33 44\n";
	Outcome i2c = glentctl({"--sim", "sm", "--respond", "55 66 77 88", "--file", script});
	EXPECT_EQ(i2c.status, 0) << i2c.err;

	struct Case {
		const char *board, *line, *message;
	};
	const Case refused[] = {
		{"pelna", "answer 01 a5", ":1: answer: expected answer COMMAND with ANSWER"},
		{"pelna", "answer with a5 00 00 5a", ":1: answer: expected answer COMMAND with ANSWER"},
		{"pelna", "answer 01 with zz", ":1: not hex in answer: 'zz'"},
		{"pelna", "answer 01 with a5 00 00 5a\nanswer 01 with a5 00 00 5b",
		 ":2: answer: 01 is answered otherwise at "},
		{"sm", "answer 01 with 11 22 33", ":1: answer: the I2C controller answers 4 bytes, not 3"},
		{"none", "answer 01 with 11 22 33 44", ":1: answer: there is no controller with --sim none"},
	};
	for (const Case &c : refused) {
		std::ofstream(script) << c.line << "\nread\n";
		Outcome r = glentctl({"--sim", c.board, "--file", script});
		SCOPED_TRACE(c.line);
		EXPECT_EQ(r.status, 2);
		EXPECT_THAT(r.err, HasSubstr(script + c.message));
		EXPECT_EQ(r.out, "");
	}
	std::ofstream(script) << "answer " << hex_args(Bytes(261, 0)) << " with a5 00 00 5a\nread\n";
	EXPECT_THAT(glentctl({"--sim", "pelna", "--file", script}).err,
		    HasSubstr(":1: answer: a command of 261 bytes never reaches"));
}

// --raw: the bytes of each successful read alone, as glentctl reads hex.
TEST(Run, RawPrintsTheAnswerBytesAloneOneLineARead)
{
	Outcome i2c = glentctl({"-s", "sm", "--respond", "11 22 33 44", "-r", "send", "01", "read"});
	EXPECT_EQ(i2c.status, 0) << i2c.err;
	EXPECT_EQ(i2c.out, "11 22 33 44\n11 22 33 44\n");

	Outcome uart = glentctl({"-s", "pelna", "--raw", "-k", "write", "01", "a5", "read", "-l", "4", "read"});
	EXPECT_EQ(uart.status, 2);
	EXPECT_EQ(uart.out, "80 01 02 01 a5 29\n") << "the failed read prints nothing on standard output";
	EXPECT_THAT(uart.err, HasSubstr("read failed"));

	// What --raw prints, glentctl takes back as a command.
	Outcome again = glentctl({"-s", "sm", "-r", "--respond", lines_of(i2c.out)[0], "read"});
	EXPECT_EQ(again.out, "11 22 33 44\n");
}

// Every JSON line names its operation, the timeline's and the trace's too,
// and a trace that cannot be written is an error object like the others.
TEST(Run, EveryJsonLineHasAnOp)
{
	Scratch dir;
	Outcome r = glentctl({"-s", "sm", "-j", "-t", "--trace", dir.path("t.vcd"), "send", "01"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(op_results(r.out), (std::vector<std::string>{"load ok", "open ok", "write ok", "read ok", "timeline",
							       "trace ok", "exit"}));
	std::vector<Json> objs = json_lines(r.out);
	ASSERT_EQ(objs.size(), 7u);
	EXPECT_EQ(objs[5]["path"].str(), dir.path("t.vcd"));
	EXPECT_EQ(objs[5]["lines"].num(), 4) << "SCL, SDA, their contention and the reset";

	// The trace file is opened first: when it cannot be, nothing runs.
	Outcome failed = glentctl({"-s", "sm", "-j", "--trace", "/nonexistent/dir/t.vcd", "send", "01"});
	EXPECT_EQ(failed.status, 1);
	EXPECT_EQ(op_results(failed.out), (std::vector<std::string>{"trace failed", "exit"}));
	std::vector<Json> f = json_lines(failed.out);
	ASSERT_EQ(f.size(), 2u);
	EXPECT_EQ(f[0]["error"].str(), "ENOENT");
	EXPECT_EQ(f[1]["status"].num(), 1);
	EXPECT_THAT(f[1]["reason"].str(), HasSubstr("cannot write the trace to /nonexistent/dir/t.vcd"));
}

TEST(Run, ShortOptionsAreTheLongOnes)
{
	Outcome short_form = glentctl({"-s", "pelna", "-j", "-t", "send", "01"});
	Outcome long_form = glentctl({"--sim", "pelna", "--json", "--timeline", "send", "01"});
	EXPECT_EQ(short_form.status, 0);
	EXPECT_EQ(short_form.out, long_form.out);
	Outcome device = glentctl({"-d", "/nonexistent/glent", "send", "01"});
	EXPECT_THAT(device.err, HasSubstr("cannot open /nonexistent/glent"));
}

// The man page documents every option and command that glentctl takes.
TEST(Printing, TheManPageHasEveryOptionAndCommand)
{
	std::ifstream in(GLENT_SOURCE_DIR "/docs/man/glentctl.1.scd");
	ASSERT_TRUE(in);
	const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	for (const char *list : {"options", "commands"}) {
		Outcome words = glentctl({"--complete", list});
		ASSERT_FALSE(words.out.empty());
		for (const std::string &w : lines_of(words.out))
			EXPECT_THAT(page, HasSubstr("*" + w + "*")) << "glentctl(1) lacks " << w;
	}
}

TEST(Run, VersionIsTheProjects)
{
	for (const char *flag : {"-V", "--version"}) {
		Outcome r = glentctl({flag});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, std::string("glentctl ") + GLENT_VERSION + "\n");
	}
}

// --- the timeline -------------------------------------------------------------

// The rows of the text table: virtual ms, then the rest of the line.
std::vector<std::pair<double, std::string>> timeline_rows(const std::string &out)
{
	std::vector<std::pair<double, std::string>> rows;
	bool in_table = false;
	for (const std::string &l : lines_of(out)) {
		if (l.rfind("        ms  module", 0) == 0) {
			in_table = true;
			continue;
		}
		if (!in_table)
			continue;
		if (l.empty())
			break;
		rows.push_back({std::stod(l.substr(0, 10)), l.substr(12)});
	}
	return rows;
}

// --- one grammar for several commands ----------------------------------------

std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The bytes of every write a JSON run made, in order.
std::vector<std::string> written(const std::string &out)
{
	std::vector<std::string> bytes;
	for (const Json &j : json_lines(out))
		if (j["op"].str() == "write")
			bytes.push_back(j["bytes"].str());
	return bytes;
}

struct GrammarCase {
	const char *name;
	std::vector<std::string> args; // after --sim sm --json
	const char *script;            // a script's line with the same words, or null
	std::vector<std::string> writes;
};

void PrintTo(const GrammarCase &c, std::ostream *os) { *os << c.name; }

class Grammar : public ::testing::TestWithParam<GrammarCase> {};

// A command word always starts a new command where a byte could stand, on
// the command line and on a script's line alike; "" is a command of no
// bytes.
TEST_P(Grammar, ACommandWordStartsANewCommand)
{
	const GrammarCase &c = GetParam();
	std::vector<std::string> args{"--sim", "sm", "--json"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	Outcome typed = glentctl(args);
	EXPECT_EQ(typed.status, 0) << typed.err;
	EXPECT_EQ(written(typed.out), c.writes);
	if (!c.script)
		return;
	Scratch dir;
	std::ofstream(dir.path("s")) << c.script << "\n";
	Outcome from_file = glentctl({"--sim", "sm", "--json", "--file", dir.path("s")});
	EXPECT_EQ(from_file.status, 0) << from_file.err;
	EXPECT_EQ(written(from_file.out), c.writes);
	EXPECT_EQ(op_results(from_file.out), op_results(typed.out));
}

INSTANTIATE_TEST_SUITE_P(
	Lines, Grammar,
	::testing::Values(
		GrammarCase{"send_after_send", {"send", "01", "send", "02"}, "send 01 send 02", {"01", "02"}},
		GrammarCase{"write_after_write", {"write", "01", "write", "02"}, "write 01 write 02", {"01", "02"}},
		GrammarCase{"read_after_send",
			    {"send", "01", "a5", "read", "send", "02"},
			    "send 01 a5 read send 02",
			    {"01 a5", "02"}},
		GrammarCase{"empty_write", {"write", ""}, "write \"\"", {""}},
		GrammarCase{"empty_send_quoted_alone", {"send", "", "write", "01"}, "send '' write 01", {"", "01"}},
		GrammarCase{"options_ended", {"--", "send", "01", "send", "02"}, nullptr, {"01", "02"}},
		GrammarCase{"options_between_commands", {"send", "01", "-k", "send", "02"}, nullptr, {"01", "02"}}),
	testing_support::ByName());

// A word right after an option that takes a value is that value, even a
// command word.
TEST(Grammar, AWordAfterAnOptionIsItsValue)
{
	Scratch dir;
	Outcome r = glentctl({"--sim", "sm", "--json", "--trace", "read", "write", "01"},
			     {.before_exec = [&] { (void)!chdir(dir.path("").c_str()); }});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(op_results(r.out), (std::vector<std::string>{"load ok", "open ok", "write ok", "trace ok", "exit"}));
	EXPECT_FALSE(slurp(dir.path("read")).empty()) << "the trace went to a file called read";
}

// An option of one value given twice is refused, both values named: one of
// them winning unseen ran another board or fault than the user meant.
// --fault is one mode of the model at a time, --respond one answer.
TEST(Grammar, AnOptionGivenTwiceIsRefusedNamingBothValues)
{
	struct Case {
		std::vector<std::string> args;
		const char *says;
	};
	const Case cases[] = {
		{{"--sim", "pelna", "--sim", "sm", "send", "01"}, "--sim given twice (pelna, then sm): give it once"},
		{{"-s", "pelna", "--count", "3", "--count=1", "send", "01"}, "--count given twice (3, then 1)"},
		{{"-s", "pelna", "--fault", "silent", "--fault", "babble", "send", "01"},
		 "--fault given twice (silent, then babble)"},
		{{"-s", "pelna", "--respond", "80 01 00 81", "--respond", "80", "01", "00", "81", "read"},
		 "--respond given twice: give it once"},
		{{"-d", "/dev/null", "-d", "/dev/zero", "-d", "/dev/null", "read"},
		 "--device given 3 times (/dev/null, /dev/zero, then /dev/null)"},
	};
	for (const Case &c : cases) {
		Outcome r = glentctl(c.args);
		SCOPED_TRACE(c.says);
		EXPECT_EQ(r.status, 2);
		EXPECT_THAT(r.err, HasSubstr(c.says));
		EXPECT_EQ(r.out, "") << "nothing runs";
	}
	Outcome flags = glentctl({"--sim", "sm", "-j", "--json", "-k", "-k", "read"});
	EXPECT_EQ(flags.status, 0) << "a flag twice is the flag: " << flags.err;
}

// --- exit statuses ------------------------------------------------------------

// The codes a document lists: in glentctl(1) the "*N*" lines of EXIT STATUS,
// in README.md the rows "| N |" of the table after "| Status |", in --help
// the lines "  N  " after "Exit status:".
std::vector<int> documented_codes(const std::string &text, const std::string &from, const std::regex &row)
{
	std::vector<int> codes;
	bool in = false;
	for (const std::string &line : lines_of(text)) {
		if (line.rfind(from, 0) == 0) {
			in = true;
			continue;
		}
		if (!in)
			continue;
		if (line.rfind("# ", 0) == 0 || (from.rfind("| ", 0) == 0 && line.rfind("|", 0) != 0 && !codes.empty()))
			break;
		std::smatch m;
		if (std::regex_match(line, m, row))
			codes.push_back(std::stoi(m[1]));
	}
	return codes;
}

struct ExitCase {
	int status;
	std::vector<std::string> args;
	const char *script;              // the file --file reads, when given
	const char *says;                // on standard error
	const char *interrupt_when = ""; // SIGINT once standard output holds this
};

// One run for each exit status, each for the cause the status stands for;
// the man page, the README and --help list exactly these.
TEST(ExitStatus, EachCodeHasItsCauseAndTheDocsListTheSame)
{
	const ExitCase cases[] = {
		{0, {"--sim", "pelna", "send", "01"}, nullptr, ""},
		{1,
		 {"--sim", "sm", "--trace", "/nonexistent/dir/t.vcd", "send", "01"},
		 nullptr,
		 "cannot write the trace"},
		{2, {"--sim", "pelna", "write", "01", "02", "read", "--len", "4"}, nullptr, "longer than --len 4"},
		{3, {"--sim", "pelna", "--held-open", "send", "01"}, nullptr, "(EBUSY)"},
		{4,
		 {"--sim", "sm", "--fault", "absent", "send", "01"},
		 nullptr,
		 "the exchange with the controller failed"},
		{5, {"--sim", "pelna"}, "write 01 02 => EPERM\n", "expected EPERM, got 0"},
		{6,
		 {"--sim", "pelna", "--timeout", "1", "send", "01"},
		 nullptr,
		 "interrupted after 1000.000 ms (--timeout 1 s)"},
		{130, {"--sim", "pelna", "--count", "1000000", "send", "01"}, nullptr, "", "round 2 of"},
	};
	Scratch dir;
	std::vector<int> run;
	for (const ExitCase &c : cases) {
		std::vector<std::string> args = c.args;
		if (c.script) {
			std::ofstream(dir.path("s")) << c.script;
			args.insert(args.end(), {"--file", dir.path("s")});
		}
		Outcome r = glentctl(args, {.interrupt_when = c.interrupt_when});
		SCOPED_TRACE(c.status);
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_THAT(r.err, HasSubstr(c.says));
		run.push_back(c.status);
	}
	const std::string man = slurp(GLENT_SOURCE_DIR "/docs/man/glentctl.1.scd");
	const std::string readme = slurp(GLENT_SOURCE_DIR "/README.md");
	const std::string help = glentctl({"--help"}).out;
	EXPECT_EQ(documented_codes(man, "# EXIT STATUS", std::regex("\\*([0-9]+)\\*")), run) << "glentctl(1)";
	EXPECT_EQ(documented_codes(readme, "| Status |", std::regex("\\| ([0-9]+) \\|.*")), run) << "README.md";
	EXPECT_EQ(documented_codes(help, "Exit status:", std::regex("  ([0-9]+)  .*")), run) << "--help";
}

// --- what a write returned -------------------------------------------------------

// The driver's write returns 0 for a command it took; glentctl says so,
// and says what write() returned.  A count between 0 and the length is a
// short write, which fails: here a regular file that may grow by one byte
// (RLIMIT_FSIZE) takes one of the two.
TEST(WriteResult, SaysWhatTheCallReturned)
{
	Outcome uart = glentctl({"--sim", "pelna", "write", "01", "a5"});
	EXPECT_THAT(uart.out, HasSubstr("write 01 a5: ok, command taken (returned 0)"));
	Outcome none = glentctl({"--sim", "none", "--json", "write", "01", "a5"});
	std::vector<Json> ops = json_lines(none.out);
	ASSERT_EQ(ops.size(), 4u);
	EXPECT_EQ(ops[2]["count"].num(), 2);
	EXPECT_EQ(ops[2]["result"].num(), 0);

	Outcome null = glentctl({"--force", "-d", "/dev/null", "write", "01", "a5"});
	EXPECT_EQ(null.status, 0) << null.err;
	EXPECT_THAT(null.out, HasSubstr("write 01 a5: ok, 2 bytes written (returned 2)"));

	Scratch dir;
	const std::string file = dir.path("short");
	std::ofstream(file).close();
	auto one_byte_files = [] {
		rlimit one{1, 1};
		setrlimit(RLIMIT_FSIZE, &one);
		signal(SIGXFSZ, SIG_IGN);
	};
	Outcome cut = glentctl({"--force", "-d", file, "write", "01", "a5"}, {.before_exec = one_byte_files});
	EXPECT_EQ(cut.status, 4);
	EXPECT_THAT(cut.out, HasSubstr("write 01 a5: failed, short write: 1 of 2 bytes written (returned 1)"));
	EXPECT_THAT(cut.err, HasSubstr("write failed: a short write, 1 of the 2 bytes"));
	EXPECT_EQ(slurp(file), std::string(1, '\x01'));
	Outcome json =
		glentctl({"--force", "-d", file, "--json", "write", "01", "a5"}, {.before_exec = one_byte_files});
	ops = json_lines(json.out);
	ASSERT_EQ(ops.size(), 3u);
	EXPECT_FALSE(ops[1]["ok"].boolean());
	EXPECT_TRUE(ops[1]["short"].boolean());
	EXPECT_EQ(ops[1]["count"].num(), 2);
	EXPECT_EQ(ops[1]["result"].num(), 1);
}

// --- glentctl's own output -------------------------------------------------------

// An answer that cannot be written out is a failed run, in every mode.
TEST(OwnOutput, AFullStandardOutputFailsTheRun)
{
	int full = open("/dev/full", O_WRONLY);
	ASSERT_GE(full, 0);
	const std::vector<std::vector<std::string>> runs = {{"--sim", "pelna", "--raw", "send", "01"},
							    {"--sim", "pelna", "--json", "send", "01"},
							    {"--sim", "pelna", "--keep-going", "send", "01"},
							    {"--help"}};
	for (const std::vector<std::string> &args : runs) {
		Outcome r = glentctl(args, {.stdout_fd = full});
		SCOPED_TRACE(args[args.size() > 1 ? 2 : 0]);
		EXPECT_EQ(r.status, 1);
		EXPECT_THAT(r.err,
			    HasSubstr("glentctl: cannot write standard output: No space left on device (ENOSPC)"));
	}
	close(full);
}

TEST(OwnOutput, ATraceThatCannotBeWrittenStopsTheRunBeforeItStarts)
{
	Outcome r = glentctl({"--sim", "pelna", "--trace", "/nonexistent/x.vcd", "send", "01"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "") << "not even the load";
	EXPECT_THAT(r.err,
		    HasSubstr("cannot write the trace to /nonexistent/x.vcd: No such file or directory (ENOENT)"));
}

// --- repeats and time limits -------------------------------------------------------

// --count runs the commands again on the one open device: on the UART board
// the first write waits for the open's controller reset, the others do not;
// --interval puts exactly that much virtual time between rounds.
TEST(Repeat, RoundsRunOnOneOpenDeviceAtTheirInterval)
{
	Outcome r = glentctl({"--sim", "pelna", "--json", "--count", "3", "--interval", "100", "send", "01"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<Json> writes = ops_named(r.out, "write"), reads = ops_named(r.out, "read");
	ASSERT_EQ(writes.size(), 3u);
	ASSERT_EQ(reads.size(), 3u);
	EXPECT_EQ(ops_named(r.out, "open").size(), 1u);
	EXPECT_DOUBLE_EQ(writes[0]["ms"].num(), 1321.579);
	for (std::size_t k = 0; k < 3; ++k) {
		EXPECT_EQ(writes[k]["round"].num(), static_cast<double>(k + 1));
		EXPECT_EQ(reads[k]["data"].str(), "80 01 01 01 83");
		if (k == 0)
			continue;
		EXPECT_DOUBLE_EQ(writes[k]["ms"].num(), 21.558) << "no reset in round " << k + 1;
		EXPECT_NEAR(writes[k]["start_ms"].num(),
			    reads[k - 1]["start_ms"].num() + reads[k - 1]["ms"].num() + 100.0, 1e-6);
	}
	std::vector<Json> rounds = ops_named(r.out, "rounds");
	ASSERT_EQ(rounds.size(), 1u);
	EXPECT_EQ(rounds[0]["run"].num(), 3);
	EXPECT_EQ(rounds[0]["ok"].num(), 3);

	Outcome text = glentctl({"--sim", "sm", "--count", "2", "send", "01"});
	EXPECT_THAT(lines_of(text.out), ::testing::IsSupersetOf({"round 1 of 2", "round 2 of 2",
								 "rounds: 2 of 2 run, 2 without a failure"}));
}

// A failure ends the run, the rounds with it, unless --keep-going.
TEST(Repeat, AFailureStopsTheRoundsUnlessKeepGoing)
{
	const std::vector<std::string> steps = {"--count", "3", "write", "01", "02", "read", "--len", "4", "read"};
	std::vector<std::string> args = {"--sim", "pelna", "--json"};
	args.insert(args.end(), steps.begin(), steps.end());
	Outcome stopped = glentctl(args);
	EXPECT_EQ(stopped.status, 2);
	EXPECT_EQ(ops_named(stopped.out, "write").size(), 1u);
	EXPECT_EQ(ops_named(stopped.out, "rounds")[0]["run"].num(), 1);

	args.push_back("-k");
	Outcome all = glentctl(args);
	EXPECT_EQ(all.status, 2);
	EXPECT_EQ(ops_named(all.out, "write").size(), 3u);
	EXPECT_EQ(ops_named(all.out, "read").size(), 6u);
	std::vector<Json> rounds = ops_named(all.out, "rounds");
	EXPECT_EQ(rounds[0]["run"].num(), 3);
	EXPECT_EQ(rounds[0]["failed"].num(), 3);
}

struct TimeoutCase {
	const char *name;
	std::vector<std::string> args;
	int status;
	const char *says; // on standard error; "" for nothing
};

void PrintTo(const TimeoutCase &c, std::ostream *os) { *os << c.name; }

class Timeout : public ::testing::TestWithParam<TimeoutCase> {};

// On a simulated board the time limit is virtual: the first write on the
// UART board takes 1321.579 ms, 1300.022 ms of them waiting for the module's
// lock while the work item resets the controller, then its exchange.  A
// signal ends the wait for the lock but none of the exchange's waits: a
// limit that passes in the wait interrupts the call there, one that passes
// in the exchange lets the call run to its end, and it fails for it then.
TEST_P(Timeout, ACallLongerThanTheLimitFails)
{
	const TimeoutCase &c = GetParam();
	Outcome r = glentctl(c.args);
	EXPECT_EQ(r.status, c.status) << r.err;
	if (*c.says)
		EXPECT_THAT(r.err, HasSubstr(c.says));
	else
		EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
	Limits, Timeout,
	::testing::Values(
		TimeoutCase{"just_long_enough", {"--sim", "pelna", "--timeout", "1.321579", "write", "01"}, 0, ""},
		TimeoutCase{"a_nanosecond_short",
			    {"--sim", "pelna", "--timeout", "1.321578999", "write", "01"},
			    6,
			    "write took 1321.579 ms, longer than --timeout 1.321578999 s allows"},
		TimeoutCase{"late_and_failed",
			    {"--sim", "pelna", "--timeout", "1.4", "--fault", "silent", "write", "01"},
			    4,
			    "write took 2774.918 ms, longer than --timeout 1.4 s"},
		TimeoutCase{"interrupted_waiting_for_the_reset",
			    {"--sim", "pelna", "--timeout", "1.3", "write", "01"},
			    6,
			    "write timed out: no result, and the call was interrupted after 1300.000 ms"},
		TimeoutCase{"later_calls_in_time",
			    {"--sim", "pelna", "--timeout", "0.9", "-k", "write", "01", "write", "02"},
			    6,
			    "interrupted after 900.000 ms (--timeout 0.9 s)\n"}),
	testing_support::ByName());

// A late byte by 0 ms is no fault at all: the exchange is the healthy one.
TEST(Faults, AByteLateByNothingIsAHealthyExchange)
{
	Outcome healthy = glentctl({"--sim", "pelna", "--json", "write", "01"});
	Outcome late = glentctl({"--sim", "pelna", "--json", "--fault", "byte-late:1:0", "write", "01"});
	EXPECT_EQ(late.status, 0) << late.err;
	EXPECT_EQ(late.out, healthy.out);
}

// --quiet-log leaves the kernel's lines out; a failure then points at where
// they are kept.
TEST(KernelLog, QuietLogLeavesTheLinesOut)
{
	Outcome text = glentctl({"--sim", "sm", "--fault", "absent", "--quiet-log", "write", "01"});
	EXPECT_EQ(text.status, 4);
	EXPECT_THAT(text.out, Not(HasSubstr("kernel ")));
	EXPECT_THAT(text.err, HasSubstr("--quiet-log left out the simulated kernel's lines"));
	EXPECT_THAT(text.err, Not(HasSubstr("dmesg"))) << "no dmesg has the simulated kernel's lines";
	Outcome json = glentctl({"--sim", "sm", "--fault", "absent", "--quiet-log", "--json", "write", "01"});
	for (const Json &op : json_lines(json.out))
		EXPECT_FALSE(op.has("log"));
}

// --- the docs and the help agree --------------------------------------------------

// scdoc's markup taken off: *bold*, _underlined_.
std::string plain(std::string s)
{
	s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '*' || c == '_'; }), s.end());
	return s;
}

TEST(Docs, TheUsageLinesAreTheSameInTheHelpTheReadmeAndTheManPage)
{
	const std::string help = glentctl({"--help"}).out;
	const std::vector<std::string> readme = lines_of(slurp(GLENT_SOURCE_DIR "/README.md"));
	std::vector<std::string> man;
	for (const std::string &l : lines_of(slurp(GLENT_SOURCE_DIR "/docs/man/glentctl.1.scd")))
		man.push_back(plain(l));
	std::vector<std::string> usage;
	for (const std::string &l : lines_of(help))
		if (l.rfind("Usage: ", 0) == 0 || (!usage.empty() && l.rfind("       glentctl ", 0) == 0))
			usage.push_back(l.substr(7));
	ASSERT_EQ(usage.size(), 3u) << help;
	for (const std::string &u : usage) {
		EXPECT_THAT(readme, ::testing::Contains(u)) << "README.md";
		EXPECT_THAT(man, ::testing::Contains(u)) << "glentctl(1) SYNOPSIS";
	}
}

// Every name a board answers to is in the help and the man page.
TEST(Docs, EveryBoardNameIsListed)
{
	const std::string help = glentctl({"--help"}).out;
	const std::string man = slurp(GLENT_SOURCE_DIR "/docs/man/glentctl.1.scd");
	for (const std::string &name : lines_of(glentctl({"--complete", "boards"}).out)) {
		EXPECT_THAT(help, ::testing::ContainsRegex("[ (]" + name + "[,) \n]")) << name;
		EXPECT_THAT(man, HasSubstr("*" + name + "*")) << name;
	}
}

// Every environment variable glentctl or its simulated host reads is in the
// man page's ENVIRONMENT.
TEST(Docs, EveryEnvironmentVariableIsInTheManPage)
{
	const std::string man = slurp(GLENT_SOURCE_DIR "/docs/man/glentctl.1.scd");
	const std::string environment = man.substr(man.find("# ENVIRONMENT"));
	std::vector<std::string> read;
	for (const char *dir : {"/tools/glentctl", "/sim/host"})
		for (const auto &entry : std::filesystem::directory_iterator(std::string(GLENT_SOURCE_DIR) + dir)) {
			if (!entry.is_regular_file())
				continue;
			const std::string code = slurp(entry.path());
			const std::regex getenv_call("getenv\\(\"([A-Z_]+)\"\\)");
			for (auto m = std::sregex_iterator(code.begin(), code.end(), getenv_call);
			     m != std::sregex_iterator(); ++m)
				read.push_back((*m)[1]);
		}
	EXPECT_GE(read.size(), 3u);
	for (const std::string &v : read)
		EXPECT_THAT(environment.substr(0, environment.find("\n# ", 1)), HasSubstr("*" + v + "*")) << v;
}

// The forms of HEX that glentctl(1) lists are all taken, as the same bytes.
TEST(Docs, EveryHexFormInTheManPageIsTaken)
{
	const std::string man = slurp(GLENT_SOURCE_DIR "/docs/man/glentctl.1.scd");
	std::vector<std::string> forms;
	const std::regex row("\\|  \\*([^*]+)\\*");
	for (const std::string &l : lines_of(man)) {
		std::smatch m;
		if (std::regex_match(l, m, row))
			forms.push_back(m[1]);
	}
	ASSERT_EQ(forms.size(), 4u) << "a5 01, a501, 0xa5 0x01, a5,01";
	for (const std::string &f : forms) {
		std::vector<std::string> args{"--sim", "sm", "--json", "write"};
		std::istringstream words(f);
		for (std::string w; words >> w;)
			args.push_back(w);
		Outcome r = glentctl(args);
		EXPECT_EQ(written(r.out), std::vector<std::string>{"a5 01"}) << f;
	}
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

// --- a board from outside the tree ------------------------------------------

// glentctl linked with tests/boards/loopback, whose one object adds a board
// row: a loopback plug where the UART board's controller would be.  The
// tool, its timeline and its trace serve that board from its row alone.
Outcome with_loopback(const std::vector<std::string> &args) { return glentctl(args, {.program = GLENTCTL_LOOPBACK}); }

struct OutsideBoardCase {
	const char *name;
	std::vector<std::string> args;
	int status;
	std::vector<std::string> shown; // each somewhere in what it printed, out or err
};

class BoardFromOutside : public ::testing::TestWithParam<OutsideBoardCase> {};

TEST_P(BoardFromOutside, ServedFromItsRowAlone)
{
	const OutsideBoardCase &c = GetParam();
	Outcome r = with_loopback(c.args);
	EXPECT_EQ(r.status, c.status) << r.err;
	for (const std::string &s : c.shown)
		EXPECT_THAT(r.out + r.err, HasSubstr(s));
}

INSTANTIATE_TEST_SUITE_P(
	Loopback, BoardFromOutside,
	::testing::Values(
		OutsideBoardCase{"its answer taken apart as a frame",
				 {"--sim", "loopback", "send", "a5", "00", "01", "33", "5a"},
				 0,
				 {"load glent on the simulated loopback board: ok",
				  "  header   a5 00\n  length   01 (1 data byte)\n"
				  "  data     33\n  trailer  5a\n"}},
		OutsideBoardCase{
			"the timeline names its UART's registers and its lines",
			{"--sim", "echo", "--timeline", "send", "a5", "00", "01", "33", "5a"},
			0,
			{"module                                                    wire (tx: module to plug, rx: its echo)",
			 "puts a5 in THR", "tx a5", "rx a5", "direction low (module sends)",
			 "direction high (module listens)", "takes a5 from RBR",
			 "UART set-up: 9600 baud 8E1, IER 00, FCR 01, MCR 03"}},
		OutsideBoardCase{
			"a read too short for its frame",
			{"--sim", "loopback", "write", "01", "02", "00", "03", "read", "--len", "2"},
			2,
			{"the stored response is longer than --len 2 (give a larger --len; 260 holds any frame)"}},
		OutsideBoardCase{"its JSON names it",
				 {"--sim", "loopback", "--json", "read"},
				 0,
				 {"{\"op\":\"load\",\"board\":\"loopback\""}},
		OutsideBoardCase{
			"completed with the boards", {"--complete", "boards"}, 0, {"i2c\nloopback\necho\nnone\n"}},
		OutsideBoardCase{"listed in help",
				 {"--help"},
				 0,
				 {"pelna (or uart), sm (or vask, i2c), loopback (or echo) or none"}}),
	testing_support::ByName());

TEST(BoardFromOutside, ItsTraceCarriesItsLinesAndTheBytesBothWays)
{
	Scratch dir;
	Outcome r = with_loopback(
		{"--sim", "loopback", "--trace", dir.path("t.vcd"), "send", "a5", "00", "01", "33", "5a"});
	ASSERT_EQ(r.status, 0) << r.err;
	Vcd vcd = read_vcd(dir.path("t.vcd"));
	EXPECT_EQ(decode_uart(vcd, "loop.tx", 9600), (Bytes{0xA5, 0x00, 0x01, 0x33, 0x5A}));
	EXPECT_EQ(decode_uart(vcd, "loop.rx", 9600), (Bytes{0xA5, 0x00, 0x01, 0x33, 0x5A}));
	EXPECT_TRUE(vcd.ids.count("loop.direction"));
	std::ifstream in(dir.path("t.vcd"));
	std::stringstream text;
	text << in.rdbuf();
	EXPECT_THAT(text.str(),
		    HasSubstr("glentctl on the simulated loopback board; loop.tx (module to plug) and loop.rx "
			      "decode as UART 9600 8E1"));
}

// The row is the object's: glentctl without it has no such board.
TEST(BoardFromOutside, OnlyAProgramLinkedWithItsObjectKnowsIt)
{
	Outcome r = glentctl({"--sim", "loopback", "read"});
	EXPECT_EQ(r.status, 2);
	EXPECT_THAT(r.err, HasSubstr("--sim loopback: no such board"));
}

// --- a real device node -------------------------------------------------------

// A FIFO stands in for the device node: reads block until the test writes
// the answer into it.
class RealNode : public ::testing::Test {
protected:
	Scratch dir;
	std::string node = dir.path("glent");

	void SetUp() override { ASSERT_EQ(mkfifo(node.c_str(), 0600), 0); }

	// Writes bytes into the FIFO for glentctl's read.
	void answer(const Bytes &bytes)
	{
		int fd = open(node.c_str(), O_WRONLY | O_NONBLOCK);
		ASSERT_GE(fd, 0) << "nobody has the node open: " << std::strerror(errno);
		ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
		close(fd);
	}
};

TEST_F(RealNode, ReadsThroughPlainPosixCallsAndDecodesByShape)
{
	// The answer goes in while glentctl holds the node open (a FIFO drops
	// what is in it when the last opener closes), so hold it open here too.
	int keep = open(node.c_str(), O_RDWR);
	ASSERT_GE(keep, 0);
	answer({0x80, 0x01, 0x02, 0xaa, 0xbb, 0x2e});
	Outcome frame = glentctl({"--force", "--device", node, "read"});
	EXPECT_EQ(frame.status, 0) << frame.err;
	EXPECT_THAT(frame.out, HasSubstr("open " + node + ": ok  ("));
	EXPECT_THAT(frame.out,
		    ::testing::ContainsRegex(
			    "read 260: 6 bytes  \\([0-9.]+ ms\\)\n  header   80 01\n  length   02 \\(2 data bytes\\)\n"
			    "  data     aa bb\n  trailer  2e\n"));

	answer({1, 2, 3, 4});
	Outcome four = glentctl({"--force", "--device", node, "--board", "sm", "read", "--len", "4"});
	EXPECT_EQ(four.status, 0) << four.err;
	EXPECT_THAT(four.out, HasSubstr("  answer   01 02 03 04\n"));
	close(keep);
}

TEST_F(RealNode, SaysWhatItWaitsForOnlyWhenStandardErrorIsATerminal)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	ASSERT_GE(master, 0);
	ASSERT_EQ(grantpt(master), 0);
	ASSERT_EQ(unlockpt(master), 0);
	int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
	ASSERT_GE(tty, 0);

	// glentctl blocks in read() until the answer is written, which happens
	// only once its line has shown on the terminal.
	Outcome r;
	std::string seen;
	pid_t helper = fork();
	if (helper == 0) {
		close(master);
		Outcome child = glentctl({"--force", "--device", node, "read", "--len", "4"}, {.stderr_fd = tty});
		_exit(child.status == 0 && child.out.find("answer   09 08 07 06") != std::string::npos ? 0 : 1);
	}
	close(tty);
	pollfd p{master, POLLIN, 0};
	while (seen.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
		char buf[256];
		ssize_t n = read(master, buf, sizeof buf);
		if (n <= 0)
			break;
		seen.append(buf, static_cast<std::size_t>(n));
	}
	EXPECT_THAT(seen, HasSubstr("glentctl: waiting for the controller's answer"));
	answer({9, 8, 7, 6});
	int status = 0;
	waitpid(helper, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(master);

	// Into a pipe, the same wait prints nothing.
	pid_t late = fork();
	if (late == 0) {
		// Past the moment the line would show, once glentctl has the node open.
		usleep(1000 * 1000);
		int fd = -1;
		for (int tries = 0; fd < 0 && tries < 3000; ++tries) {
			fd = open(node.c_str(), O_WRONLY | O_NONBLOCK);
			if (fd < 0)
				usleep(10 * 1000);
		}
		Bytes b{5, 5, 5, 5};
		_exit(fd >= 0 && write(fd, b.data(), b.size()) == 4 ? 0 : 1);
	}
	Outcome quiet = glentctl({"--force", "--device", node, "read", "--len", "4"});
	waitpid(late, &status, 0);
	EXPECT_EQ(quiet.status, 0) << quiet.err;
	EXPECT_EQ(quiet.err, "");
}

// A call on a node that blocks (the FIFO nobody writes to) ends at
// --timeout, interrupted, with its own status; --keep-going goes on.
TEST_F(RealNode, ACallThatBlocksIsInterruptedAtTheTimeout)
{
	Outcome r = glentctl({"--force", "--device", node, "--json", "--timeout", "0.2", "--count", "2", "-k", "read"});
	EXPECT_EQ(r.status, 6) << r.err;
	std::vector<Json> reads = ops_named(r.out, "read");
	ASSERT_EQ(reads.size(), 2u);
	for (const Json &read : reads) {
		EXPECT_FALSE(read["ok"].boolean());
		EXPECT_TRUE(read["timed_out"].boolean());
		EXPECT_EQ(read["error"].str(), "EINTR");
	}
	EXPECT_THAT(r.err, HasSubstr("glentctl: read timed out: no result, and the call was interrupted after "));
	EXPECT_THAT(r.err, HasSubstr("(--timeout 0.2 s)"));
}

// --- the device check ------------------------------------------------------------

struct NodeCase {
	const char *name;
	// Makes the node at path; false: it cannot be made here (mknod needs root).
	std::function<bool(const std::string &path)> make;
	int status;
	const char *says; // on standard error; "" for nothing at all
};

void PrintTo(const NodeCase &c, std::ostream *os) { *os << c.name; }

class DeviceCheck : public ::testing::TestWithParam<NodeCase> {};

bool char_node(const std::string &path, unsigned major_number, unsigned minor_number)
{
	return mknod(path.c_str(), S_IFCHR | 0600, makedev(major_number, minor_number)) == 0;
}

// -d must name a character device: anything else is refused and left as it
// was; a character device that is not misc 10:3 named glent is warned of;
// --force takes any of them without a word.
TEST_P(DeviceCheck, RefusesWhatIsNotACharacterDeviceAndWarnsOfAnotherOne)
{
	const NodeCase &c = GetParam();
	Scratch dir;
	std::filesystem::create_directory(dir.path("d"));
	const std::string node = dir.path("d/glent");
	if (!c.make(node))
		GTEST_SKIP() << "cannot make the node here: " << std::strerror(errno);
	const std::string before = std::filesystem::is_regular_file(node) ? slurp(node) : "";
	Outcome r = glentctl({"--device", node, "write", "01", "a5"});
	EXPECT_EQ(r.status, c.status) << r.err;
	if (*c.says)
		EXPECT_THAT(r.err, HasSubstr(c.says));
	else
		EXPECT_THAT(r.err, Not(HasSubstr("warning")));
	if (c.status == 3 && std::filesystem::is_regular_file(node))
		EXPECT_EQ(slurp(node), before) << "a refused file is not written";

	Outcome forced = glentctl({"--force", "--device", node, "--quiet-log", "write", "01", "a5"});
	EXPECT_THAT(forced.err, Not(HasSubstr("warning")));
	EXPECT_THAT(forced.err, Not(HasSubstr("not a character device")));
	if (std::filesystem::is_regular_file(node))
		EXPECT_EQ(slurp(node), "\x01\xa5") << "--force writes to it as to the device";
}

INSTANTIATE_TEST_SUITE_P(
	Nodes, DeviceCheck,
	::testing::Values(
		NodeCase{"regular_file", [](const std::string &p) { return std::ofstream(p).good(); }, 3,
			 "is a regular file, not a character device; glent's device is the misc character device 10:3"},
		NodeCase{"fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }, 3,
			 "is a FIFO, not a character device"},
		NodeCase{"directory", [](const std::string &p) { return std::filesystem::create_directory(p); }, 3,
			 "is a directory, not a character device"},
		// A character device of another number, even one named glent.
		NodeCase{"another_character_device", [](const std::string &p) { return char_node(p, 1, 3); }, 0,
			 "warning: " /* the path */},
		// glent's own number and name: no word about it (no driver behind it here).
		NodeCase{"glents_number_and_name", [](const std::string &p) { return char_node(p, 10, 3); }, 3, ""}),
	testing_support::ByName());

TEST(DeviceCheck, ANodeIsKnownByItsNumberAndTheNameItResolvesTo)
{
	Scratch dir;
	const std::string glent = dir.path("glent");
	if (!char_node(glent, 10, 3))
		GTEST_SKIP() << "cannot make the node here: " << std::strerror(errno);
	ASSERT_EQ(symlink(glent.c_str(), dir.path("board-controller").c_str()), 0);
	Outcome linked = glentctl({"--device", dir.path("board-controller"), "read"});
	EXPECT_THAT(linked.err, Not(HasSubstr("warning"))) << "a link to glent's node is glent's node";
	ASSERT_TRUE(char_node(dir.path("other"), 10, 3));
	Outcome renamed = glentctl({"--device", dir.path("other"), "read"});
	EXPECT_THAT(renamed.err,
		    HasSubstr("is the character device 10:3 named other, not glent's (misc 10:3, named glent)"));
	Outcome null = glentctl({"--device", "/dev/null", "read"});
	EXPECT_EQ(null.status, 0) << null.err;
	EXPECT_THAT(null.err, HasSubstr("glentctl: warning: /dev/null is the character device 1:3 named null"));
}

// --- run.sh ------------------------------------------------------------------------

struct RunShCase {
	const char *name;
	std::vector<std::string> options;
	int status;
	std::vector<std::string> out; // in standard output
	const char *err;              // standard error's one line about what was left out, or ""
	bool timeline, trace;
};

void PrintTo(const RunShCase &c, std::ostream *os) { *os << c.name; }

class RunSh : public ::testing::TestWithParam<RunShCase> {};

// run.sh with options alone runs its exchange (send 01 a5 on the simulated
// UART board, with the timeline and the trace) with them, leaving out only
// what an option excludes, and saying so.  It runs here from a copy whose
// build step does nothing, with this build's glentctl.
TEST_P(RunSh, OptionsAloneChangeTheSameExchange)
{
	const RunShCase &c = GetParam();
	Scratch dir;
	std::filesystem::create_directories(dir.path("scripts"));
	std::filesystem::create_directories(dir.path("build/tools"));
	std::filesystem::copy_file(GLENT_SOURCE_DIR "/run.sh", dir.path("run.sh"));
	std::ofstream(dir.path("scripts/build.sh")) << "#!/bin/sh\nexit 0\n";
	std::filesystem::permissions(dir.path("scripts/build.sh"), std::filesystem::perms::owner_all);
	ASSERT_EQ(symlink(GLENTCTL, dir.path("build/tools/glentctl").c_str()), 0);
	std::vector<std::string> args{dir.path("run.sh")};
	args.insert(args.end(), c.options.begin(), c.options.end());
	Outcome r = glentctl(args, {.before_exec = [&] { setenv("GLENT_BUILD_DIR", dir.path("build").c_str(), 1); },
				    .program = "/bin/sh"});
	EXPECT_EQ(r.status, c.status) << r.err;
	for (const std::string &want : c.out)
		EXPECT_THAT(r.out, HasSubstr(want));
	EXPECT_EQ(r.out.find("        ms  module") != std::string::npos ||
			  r.out.find("\"op\":\"timeline\"") != std::string::npos,
		  c.timeline);
	EXPECT_EQ(std::filesystem::exists(dir.path("build/glent.vcd")), c.trace);
	if (*c.err)
		EXPECT_THAT(lines_of(r.err), ::testing::Contains(HasSubstr(c.err)));
	EXPECT_THAT(r.err, Not(HasSubstr("needs a simulated board")));
	EXPECT_THAT(r.err, Not(HasSubstr("Run glentctl --help")));
}

INSTANTIATE_TEST_SUITE_P(
	Options, RunSh,
	::testing::Values(
		RunShCase{"none", {}, 0, {"write 01 a5: ok", "  data     01 a5"}, "", true, true},
		RunShCase{"fault", {"--fault", "silent"}, 4, {"write 01 a5: failed, EPERM"}, "", true, true},
		RunShCase{"respond", {"--respond", "80", "01", "00", "81"}, 0, {"read 260: 4 bytes"}, "", true, true},
		RunShCase{"json", {"--json"}, 0, {"{\"op\":\"write\"", "{\"op\":\"trace\""}, "", true, true},
		RunShCase{"raw",
			  {"--raw"},
			  0,
			  {"80 01 02 01 a5 29\n"},
			  "run.sh: --raw prints the answer bytes alone: no timeline",
			  false,
			  true},
		RunShCase{"board",
			  {"--board", "sm"},
			  0,
			  {"the simulated I2C board", "address 71 write ACK"},
			  "",
			  true,
			  true},
		RunShCase{"sim",
			  {"--sim", "sm", "--respond", "11", "22", "33", "44"},
			  0,
			  {"answer   11 22 33 44"},
			  "",
			  true,
			  true},
		RunShCase{"device",
			  {"--device", "/dev/null"},
			  0,
			  {"write 01 a5: ok, 2 bytes written"},
			  "run.sh: a real device has no timeline or trace",
			  false,
			  false}),
	testing_support::ByName());
