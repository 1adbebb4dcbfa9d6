// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl's language, as a user types it and glentctl runs as a process: the
// forms of hex it takes and the hex it refuses, command words and the values
// of options, scripts (--file) with their expectations and answer lines, and
// the exit status and message of each command line it refuses or call that
// fails.
#include "support/case_names.h"
#include "support/glentctl_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::glentctl;
using testing_support::hex_args;
using testing_support::Json;
using testing_support::json_lines;
using testing_support::op_results;
using testing_support::Outcome;
using testing_support::Scratch;
using testing_support::slurp;
using testing_support::written;
using Bytes = std::vector<std::uint8_t>;

// --- refused hex, and the forms accepted ---------------------------------

TEST(Hex, RefusedBeforeTheDeviceIsOpenedNamingTheBadToken)
{
	// One refused command line: hex holds the words as they go to glentctl after send, and token
	// is the piece the message must name, with the quotes the message puts round it.
	struct Case {
		std::vector<std::string> hex;
		std::string token;
	};
	// A word is split at commas and spaces first, so "01,0xg1" is refused for '0xg1' alone and "01
	// -5" for '-5'. An odd number of digits fails in a longer run: 1a5 and 0x123 could be cut into
	// bytes in two ways, while the single digit 0x1 is accepted in the next test.
	const Case cases[] = {
		{{"zz"}, "'zz'"},        {{"01", "1a5"}, "'1a5'"}, {{"0x"}, "'0x'"},     {{"0x123"}, "'0x123'"},
		{{"01,0xg1"}, "'0xg1'"}, {{"01 -5"}, "'-5'"},      {{"0o17"}, "'0o17'"}, {{"a5;"}, "'a5;'"},
	};
	for (const Case &c : cases) {
		// The path does not exist on purpose: an attempt to open it would end in status 3 with
		// ENOENT, as the case no_such_device_node shows, so status 2 here proves that the hex is
		// checked first.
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
	// The value of --respond goes through the same check, but the message names the option instead
	// of a command, and only the bad token of the four.
	Outcome r = glentctl({"--sim", "sm", "--respond", "11 22 33 4g", "read"});
	EXPECT_EQ(r.status, 2);
	EXPECT_THAT(r.err, HasSubstr("not hex in --respond: '4g'"));
	// A character of several bytes is named whole.
	Outcome accent = glentctl({"--sim", "sm", "write", "a\xc3\xa9"});
	// The character here is the two bytes c3 a9 in UTF-8. In a C++ literal a \x escape swallows
	// every hex digit after it, so keep a non-hex character, such as the quote, straight after
	// \xa9.
	EXPECT_THAT(accent.err, HasSubstr("not hex in write: 'a\xc3\xa9': not a hex digit: '\xc3\xa9'"));
	EXPECT_EQ(r.out, "");
}

TEST(Hex, TheThreeSpellingsGiveTheSameBytes)
{
	// Each row is one way to type 01 a5 ff. Mixed rows matter too: "0x1" is one digit that stands
	// for 01, the comma after "0xa5," is only a separator, and "01a5" beside "0xff" joins an
	// unseparated run with a prefixed byte.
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
		// The four records are load, open, write and exit, so index 2 is the write. The assertion
		// stops the test before the index is used on a shorter list.
		ASSERT_EQ(ops.size(), 4u);
		EXPECT_EQ(ops[2]["bytes"].str(), "01 a5 ff") << hex[0];
	}
}

// --- errors: exit status and message ---------------------------------------

struct ErrorCase {
	// Goes into the test's name through ByName(). GoogleTest accepts only letters, digits and
	// underscores there, and each name once in a suite.
	const char *name;
	std::vector<std::string> args;
	// In this table 1 is a trace that cannot be written, 2 a refused command line or a call that
	// fails with EINVAL, 3 a device that cannot be opened and 4 a call that fails with EPERM.
	int status;
	// Each entry is looked for on its own as a substring, so neither their order nor the text
	// between them is checked.
	std::vector<std::string> message; // all in standard error
};

class Errors : public ::testing::TestWithParam<ErrorCase> {};

// Runs one row of the table below in a process of its own, then checks three things: the status,
// the wanted pieces of the message, and that no trace of the C++ beneath shows through.
TEST_P(Errors, ExitStatusAndMessage)
{
	const ErrorCase &c = GetParam();
	Outcome r = glentctl(c.args);
	EXPECT_EQ(r.status, c.status) << r.out << r.err;
	for (const std::string &m : c.message)
		EXPECT_THAT(r.err, HasSubstr(m));
	// The first two are what the runtime prints when an exception escapes main; the others are
	// qualified C++ names, which mean nothing to someone at a shell.
	for (const char *leak : {"terminate called", "what()", "std::", "CLI::"})
		EXPECT_THAT(r.err, Not(HasSubstr(leak)));
	// A usage message is one line, naming what was given, then one line
	// pointing at the help and the man page; nothing runs.
	if (c.status == 2 && r.out.empty()) {
		// Status 2 alone does not mark a usage error, since a call that fails with EINVAL ends
		// with it too; the empty standard output tells them apart. MatchesRegex must match the
		// whole text, so a third line, or a line break inside the message, fails the test.
		EXPECT_THAT(r.err, ::testing::MatchesRegex(
					   "glentctl: [^\n]+\nRun glentctl --help, or see glentctl\\(1\\)\\.\n"));
	}
}

// Two digits make a byte, so these 522 zeros are 261 bytes, one more than the 260 the driver
// takes. It stands above the table that copies it because objects of one source file are
// initialised in the order they are written.
const std::string too_long = std::string(261 * 2, '0');

// What is valid depends on the board: the fault silent works on pelna and ends in status 4, but on
// sm it is refused with status 2 and the list of that board's faults. Values that look like
// options are still values, so --len -1 and --interval -5 are refused for their size, not as
// unknown options. A new row needs a name of its own.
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

// --- scripts ------------------------------------------------------------------

// A script holds the same words as the command line, a command or more a
// line, and runs exactly as they would; its errors name the line.
TEST(Run, AScriptFileRunsAsTheSameCommandLine)
{
	Scratch dir;
	const std::string script = dir.path("ops");
	// The stream is a temporary, closed at the end of this statement, so the script is complete on
	// disk before glentctl reads it. It covers a comment line, a blank line, a comment after a
	// command and two commands on one line.
	std::ofstream(script) << "# a stored frame, read twice\nwrite 01 02\n\nread --len 4   # too short\n"
				 "read\nreopen read -l 6\n";
	// A read of 4 bytes is too short for the stored frame and fails. With -k the run goes on,
	// which is how the reopen and the last read come to be in the output, and the failure still
	// decides the exit status.
	Outcome from_file = glentctl({"--sim", "pelna", "-k", "-f", script});
	Outcome typed = glentctl({"--sim", "pelna", "-k", "write", "01", "02", "read", "--len", "4", "read", "reopen",
				  "read", "-l", "6"});
	EXPECT_EQ(from_file.status, 2);
	// Equal to the byte, on both streams: a script that runs leaves no file name or line number in
	// the output, even for the read that fails.
	EXPECT_EQ(from_file.out, typed.out);
	EXPECT_EQ(from_file.err, typed.err);
	EXPECT_THAT(from_file.out, HasSubstr("reopen /dev/glent: ok"));
	// The frame for the command 01 02 is 80 01 02 01 02 86, six bytes, so a buffer of 6 is just
	// large enough where 4 was not.
	EXPECT_THAT(from_file.out, HasSubstr("read 6: 6 bytes"));

	// The script's commands come first, then the command line's.
	Outcome both = glentctl({"--sim", "pelna", "--json", "--file", script, "-k", "read"});
	const std::vector<std::string> ops = op_results(both.out);
	// Nine results: load and open, the script's five commands, the read from the command line, and
	// exit. That puts the typed read at index 7, after the script's own last read at 6.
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
	// After => comes the call's result, and for a read the bytes may follow it: 6, then the six
	// bytes of the frame. The last byte of that frame is the sum of those before it,
	// 80+01+02+01+02 = 86 in hex.
	std::ofstream(script) << "write 01 02 => 0\nread -l 4 => EPERM\nread => 6 80 01 02 01 02 86\n";
	// There is no -k here, so reaching the third line also shows that an expected failure does not
	// stop the run.
	Outcome met = glentctl({"--sim", "pelna", "--file", script});
	EXPECT_EQ(met.status, 0) << met.err;
	EXPECT_EQ(met.err, "") << "an expected EPERM is not reported as a failure";
	EXPECT_THAT(met.out, HasSubstr("read 4: failed, EPERM (expected)"));

	// line may hold several script lines. message starts with the line number because the script's
	// path is put before it when it is compared.
	struct Case {
		const char *line;
		const char *message;
	};
	// The second row has no write before its read, so the read gives 0 and not a frame. In the
	// third the failing line is the second, and the EPERM that came is reported as a result that
	// differs from the 4 expected.
	const Case unmet[] = {
		{"write 01 02 => EPERM", ":1: write: expected EPERM, got 0"},
		{"read => 6 80 01 02 01 02 87", ":1: read: expected 6 80 01 02 01 02 87, got 0"},
		{"write 01\nread -l 4 => 4", ":2: read: expected 4, got EPERM"},
	};
	for (const Case &c : unmet) {
		// The reopen added at the end is a marker: it would show up in standard output if the run
		// went on past the unmet expectation.
		std::ofstream(script) << c.line << "\nreopen\n";
		Outcome r = glentctl({"--sim", "pelna", "--file", script});
		SCOPED_TRACE(c.line);
		// An unmet expectation takes precedence over the call's own failure: the third row's EPERM
		// would otherwise end in another status.
		EXPECT_EQ(r.status, 5);
		EXPECT_THAT(r.err, HasSubstr(script + c.message));
		EXPECT_THAT(r.err, Not(HasSubstr("read failed"))) << "one message: the expectation's";
		EXPECT_THAT(r.out, Not(HasSubstr("reopen"))) << "the run stops there";
	}

	// These are mistakes in the script's wording, found before a run, so they end with status 2
	// and not the 5 of an unmet expectation. An expectation belongs to one command, hence the
	// refusal of a line that holds two.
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
	// An answer fits a whole command, not its beginning: 02 10 gets a5 00 00 5a, while 02 11 and
	// 02 10 02 10 have no answer line and get the model's frame, which carries the command's bytes
	// back. The last write is one byte too long and is there to fail.
	std::ofstream(script) << "answer 02 10 with a5 00 00 5a   # the shortest frame\n"
				 "send 02 10 => 4 a5 00 00 5a\nsend 02 11 => 6 80 01 02 02 11 96\n"
				 "write 02 10 02 10 read\nwrite "
			      << too_long << "\n";
	Outcome uart = glentctl({"--sim", "pelna", "-k", "-r", "--file", script});
	EXPECT_EQ(uart.status, 2) << uart.err; // the write of 261 bytes: EINVAL
	// With -r each answer is just its bytes on a line. In the third, 04 counts the bytes carried
	// back and a9 is the sum of the seven before it: 80+01+04+02+10+02+10 in hex.
	EXPECT_EQ(uart.out, "a5 00 00 5a\n80 01 02 02 11 96\n80 01 04 02 10 02 10 a9\n");
	Outcome table = glentctl({"--controller-table", "--file", script});
	EXPECT_EQ(table.status, 0) << table.err;
	// 02 10 stands in both an answer line and a send but is listed once, with its answer. Commands
	// without one are listed bare, and the write of 261 bytes is left out.
	EXPECT_EQ(table.out, "02 10 with a5 00 00 5a\n02 11\n02 10 02 10\n") << "each command once, none too long";

	// Shows the order of precedence: 02 has no answer line and falls back to the 55 66 77 88 of
	// --respond, while 01 gets its own line's bytes although --respond is given.
	std::ofstream(script) << "answer 01 with 11 22 33 44\nsend 02 => 4 55 66 77 88\nsend 01 => 4 11 22 33 44\n";
	Outcome i2c = glentctl({"--sim", "sm", "--respond", "55 66 77 88", "--file", script});
	EXPECT_EQ(i2c.status, 0) << i2c.err;

	struct Case {
		const char *board, *line, *message;
	};
	// The fourth row answers 01 in two ways, ending in 5a and in 5b, and is refused at the second
	// line; its message is cut off before the place of the first answer. The last two rows depend
	// on the board, not on the line's form.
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
		// The read after the answer line gives the script a command to run, so the empty standard
		// output checked below means that the answer line stopped it.
		std::ofstream(script) << c.line << "\nread\n";
		Outcome r = glentctl({"--sim", c.board, "--file", script});
		SCOPED_TRACE(c.line);
		EXPECT_EQ(r.status, 2);
		EXPECT_THAT(r.err, HasSubstr(script + c.message));
		EXPECT_EQ(r.out, "");
	}
	// The parentheses matter: they ask for 261 bytes of value 0, where braces would list the
	// elements themselves. The command is one byte over the limit, so no controller could be sent
	// it.
	std::ofstream(script) << "answer " << hex_args(Bytes(261, 0)) << " with a5 00 00 5a\nread\n";
	EXPECT_THAT(glentctl({"--sim", "pelna", "--file", script}).err,
		    HasSubstr(":1: answer: a command of 261 bytes never reaches"));
}

// --- one grammar for several commands ----------------------------------------

struct GrammarCase {
	const char *name;
	std::vector<std::string> args; // after --sim sm --json
	const char *script;            // a script's line with the same words, or null
	// The bytes of each write in the order made, as written() gives them. A send counts as well,
	// since it writes its command first, and a command of no bytes is an empty string.
	std::vector<std::string> writes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GrammarCase. Without it a failing case would be printed as a dump of the struct's raw bytes.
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
	// Rows with null have words that are tried on the command line only: the -- that ends options,
	// and an option between two commands.
	if (!c.script)
		return;
	Scratch dir;
	std::ofstream(dir.path("s")) << c.script << "\n";
	Outcome from_file = glentctl({"--sim", "sm", "--json", "--file", dir.path("s")});
	EXPECT_EQ(from_file.status, 0) << from_file.err;
	EXPECT_EQ(written(from_file.out), c.writes);
	// The list of writes says nothing about reads. Comparing the results catches a read that one
	// way of input drops, as could happen in read_after_send.
	EXPECT_EQ(op_results(from_file.out), op_results(typed.out));
}

// An empty command needs quotes in a script, and both "" and '' are tried. In
// options_between_commands, -k ends the bytes of the first send and is not refused as bad hex.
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
	// The child changes its directory before it starts glentctl, so the relative name read lands
	// in the scratch directory and the test's own directory stays as it was. The ! before chdir
	// uses its result, because GCC warns about an ignored one even under a cast to void.
	Outcome r = glentctl({"--sim", "sm", "--json", "--trace", "read", "write", "01"},
			     {.before_exec = [&] { (void)!chdir(dir.path("").c_str()); }});
	EXPECT_EQ(r.status, 0) << r.err;
	// Had the word been taken as a command, there would be a read among these results and no
	// trace.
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
	// Short and long forms, and --count=1 with its equals sign, count as the same option. The
	// message for --respond leaves out the values, which may be several words, as the second one
	// is here. In the last row the first and third values are the same, and that still counts as
	// three.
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
	// Flags carry no value, so a repeat cannot contradict the first; -j and --json together are
	// one flag given twice.
	Outcome flags = glentctl({"--sim", "sm", "-j", "--json", "-k", "-k", "read"});
	EXPECT_EQ(flags.status, 0) << "a flag twice is the flag: " << flags.err;
}

TEST(Run, ShortOptionsAreTheLongOnes)
{
	// The two runs are separate processes whose timelines must come out the same, so this
	// comparison relies on the simulated board giving the same times on each run.
	Outcome short_form = glentctl({"-s", "pelna", "-j", "-t", "send", "01"});
	Outcome long_form = glentctl({"--sim", "pelna", "--json", "--timeline", "send", "01"});
	EXPECT_EQ(short_form.status, 0);
	EXPECT_EQ(short_form.out, long_form.out);
	// -d cannot be compared on a simulated board, as --device and --sim exclude each other; the
	// path in the error message shows that the value arrived.
	Outcome device = glentctl({"-d", "/nonexistent/glent", "send", "01"});
	EXPECT_THAT(device.err, HasSubstr("cannot open /nonexistent/glent"));
}
