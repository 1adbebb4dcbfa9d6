// SPDX-License-Identifier: MIT OR GPL-2.0
// What glentctl run as a process prints: each operation and its decoded answer
// on each board, the kernel's lines with their levels and the hardware faults
// they report, its JSON read back, --raw, several operations and rounds on one
// open device, the time limits, a standard output that cannot be written, a
// board from outside the tree served from its row alone, and run.sh.
#include "support/case_names.h"
#include "support/glentctl_run.h"
#include "support/vcd_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::decode_uart;
using testing_support::glentctl;
using testing_support::Json;
using testing_support::json_lines;
using testing_support::JsonArray;
using testing_support::lines_of;
using testing_support::op_results;
using testing_support::ops_named;
using testing_support::Outcome;
using testing_support::read_vcd;
using testing_support::Scratch;
using testing_support::Vcd;
using Bytes = std::vector<std::uint8_t>;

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

TEST(Run, VersionIsTheProjects)
{
	for (const char *flag : {"-V", "--version"}) {
		Outcome r = glentctl({flag});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, std::string("glentctl ") + GLENT_VERSION + "\n");
	}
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
