// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl's runs as a program or a person follows them: what the JSON says
// of each call (its script line, its expectation, its time limit) and of the
// run's end, Ctrl-C and the rounds' summary, a script from standard input,
// the interactive mode and the hints.
#include "support/case_names.h"
#include "support/glentctl_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::glentctl;
using testing_support::Json;
using testing_support::json_lines;
using testing_support::lines_of;
using testing_support::ops_named;
using testing_support::Outcome;
using testing_support::Scratch;

namespace {

// The JSON object of the index-th call of that kind.
const Json &nth(const std::vector<Json> &ops, const std::string &op, std::size_t index = 0)
{
	static const Json none;
	for (const Json &j : ops)
		if (j["op"].str() == op && index-- == 0)
			return j;
	return none;
}

} // namespace

// --- what the JSON says of each call and of the run's end ----------------------

struct VerdictCase {
	const char *name;
	std::vector<std::string> args; // after --sim pelna --json
	const char *script;            // the --file, when given
	int status;
	std::function<void(const std::vector<Json> &)> check;
	const char *reason; // in the exit object's
};

void PrintTo(const VerdictCase &c, std::ostream *os) { *os << c.name; }

class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

// Whatever happened, a program reading the objects alone can tell: the call
// names its script line and whether it gave what the line expects, a call
// past --timeout is not ok, and the last object is the run's exit status
// with its reason.
TEST_P(Verdicts, EachCallAndTheRunsEndSayWhatHappened)
{
	const VerdictCase &c = GetParam();
	Scratch dir;
	std::vector<std::string> args{"--sim", "pelna", "--json"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	if (c.script) {
		std::ofstream(dir.path("s.txt")) << c.script;
		args.insert(args.end(), {"--file", dir.path("s.txt")});
	}
	Outcome r = glentctl(args);
	EXPECT_EQ(r.status, c.status) << r.err;
	const std::vector<Json> ops = json_lines(r.out);
	ASSERT_FALSE(ops.empty());
	c.check(ops);
	const Json &end = ops.back();
	EXPECT_EQ(end["op"].str(), "exit");
	EXPECT_EQ(end["status"].num(), c.status);
	EXPECT_THAT(end["reason"].str(), HasSubstr(c.reason));
	EXPECT_EQ(ops_named(r.out, "exit").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
	Runs, Verdicts,
	::testing::Values(
		VerdictCase{"expectation_unmet",
			    {},
			    "write 01 02 => 0\nread => 6 80 01 02 01 02 87\n",
			    5,
			    [](const std::vector<Json> &ops) {
				    const Json &w = nth(ops, "write"), &r = nth(ops, "read");
				    EXPECT_EQ(w["line"].num(), 1);
				    EXPECT_TRUE(w["matched"].boolean());
				    EXPECT_EQ(r["line"].num(), 2);
				    EXPECT_THAT(r["file"].str(), HasSubstr("s.txt"));
				    EXPECT_EQ(r["expected"].str(), "6 80 01 02 01 02 87");
				    EXPECT_TRUE(r["ok"].boolean()) << "the call itself worked";
				    EXPECT_FALSE(r["matched"].boolean());
				    EXPECT_FALSE(r.has("hint"));
			    },
			    "s.txt:2: read: expected 6 80 01 02 01 02 87, got 6 80 01 02 01 02 86"},
		VerdictCase{"expected_failure",
			    {},
			    "write 01 02\nread -l 4 => EPERM\n",
			    0,
			    [](const std::vector<Json> &ops) {
				    const Json &w = nth(ops, "write"), &r = nth(ops, "read");
				    EXPECT_FALSE(w.has("expected")) << "a line without =>";
				    EXPECT_FALSE(w.has("matched"));
				    EXPECT_FALSE(r["ok"].boolean());
				    EXPECT_EQ(r["error"].str(), "EPERM");
				    EXPECT_TRUE(r["matched"].boolean());
				    EXPECT_FALSE(r.has("hint")) << "no failure to explain";
			    },
			    "done"},
		VerdictCase{
			"interrupted_call",
			{"--timeout", "0.5", "send", "01"},
			nullptr,
			6,
			[](const std::vector<Json> &ops) {
				const Json &w = nth(ops, "write");
				EXPECT_TRUE(w["timed_out"].boolean());
				EXPECT_FALSE(w["ok"].boolean());
				EXPECT_EQ(w["error"].str(), "EINTR") << "its wait for the open's reset, cut short";
				EXPECT_FALSE(w.has("result"));
				EXPECT_DOUBLE_EQ(w["ms"].num(), 500);
				EXPECT_TRUE(nth(ops, "read").v.index() == 0) << "the run stops at the write";
			},
			"write timed out: no result, and the call was interrupted after 500.000 ms (--timeout 0.5 s)"},
		VerdictCase{"late_call",
			    {"--timeout", "1.32", "send", "01"},
			    nullptr,
			    6,
			    [](const std::vector<Json> &ops) {
				    const Json &w = nth(ops, "write");
				    EXPECT_TRUE(w["timed_out"].boolean());
				    EXPECT_FALSE(w["ok"].boolean());
				    EXPECT_EQ(w["result"].num(), 0) << "it ran to its end and returned";
				    EXPECT_DOUBLE_EQ(w["ms"].num(), 1321.579);
				    EXPECT_FALSE(w.has("file"));
				    EXPECT_TRUE(nth(ops, "read").v.index() == 0) << "the run stops at the late write";
			    },
			    "write took 1321.579 ms, longer than --timeout 1.32 s"},
		VerdictCase{
			"call_failed",
			{"--fault", "silent", "send", "01"},
			nullptr,
			4,
			[](const std::vector<Json> &ops) {
				const Json &w = nth(ops, "write");
				EXPECT_FALSE(w["ok"].boolean());
				EXPECT_FALSE(w.has("timed_out"));
				EXPECT_EQ(w["hint"].str(),
					  "the exchange with the controller failed (no answer, or not all of it); the "
					  "simulated kernel's lines in its \"log\" say more");
			},
			"write failed: Operation not permitted (EPERM)"}),
	testing_support::ByName());

// --- Ctrl-C, and the rounds' summary ---------------------------------------------

// SIGINT ends the run after the call in hand, as ping does: the summary,
// with each call's figures, then exit status 130.
TEST(Interrupt, EndsTheRunWithItsSummaryAndStatus130)
{
	Outcome text = glentctl({"--sim", "pelna", "--count", "1000000", "send", "01", "a5"},
				{.interrupt_when = "round 3 of"});
	EXPECT_EQ(text.status, 130) << text.err;
	EXPECT_THAT(text.out, ::testing::ContainsRegex("\nrounds: [0-9]+ of 1000000 run, [0-9]+ without a failure "
						       "\\(interrupted\\)\n"));
	EXPECT_THAT(text.out, ::testing::ContainsRegex("\n  write 01 a5  [0-9]+ calls, min/avg/max/dev "
						       "23\\.083/[0-9.]+/1323\\.104/[0-9.]+ ms\n"));
	EXPECT_THAT(text.out, ::testing::ContainsRegex("\n  read 260     [0-9]+ calls?, min/avg/max/dev "
						       "0\\.000/0\\.000/0\\.000/0\\.000 ms\n"));

	Outcome json = glentctl({"--sim", "pelna", "--json", "--count", "1000000", "send", "01", "a5"},
				{.interrupt_when = "\"round\":3"});
	EXPECT_EQ(json.status, 130);
	const std::vector<Json> ops = json_lines(json.out);
	ASSERT_GE(ops.size(), 2u);
	const Json &rounds = ops[ops.size() - 2];
	EXPECT_EQ(rounds["op"].str(), "rounds");
	EXPECT_TRUE(rounds["interrupted"].boolean());
	EXPECT_LT(rounds["run"].num(), 1000000);
	EXPECT_EQ(rounds["calls"].array().size(), 2u);
	EXPECT_EQ(ops.back()["status"].num(), 130);
	EXPECT_EQ(ops.back()["reason"].str(), "interrupted by SIGINT");
}

// A second SIGINT changes nothing: timeout(1) sends one to the command and
// one to its process group.
TEST(Interrupt, ASecondSigintStillGivesTheSummary)
{
	Outcome r = glentctl(
		{"-c", "\"$0\" --sim pelna --count 1000000 send 01 & sleep 0.3; kill -INT $! $!; wait $!", GLENTCTL},
		{.program = "/bin/sh"});
	EXPECT_EQ(r.status, 130) << r.err;
	EXPECT_THAT(r.out, HasSubstr("(interrupted)"));
}

// --count's summary: each call's time over the rounds, the same figures in
// text and JSON, computed from the calls' own times on the virtual clock.
TEST(Rounds, TheSummaryGivesEachCallsMinAverageMaximumAndDeviation)
{
	Outcome json = glentctl({"--sim", "pelna", "--json", "--count", "3", "--interval", "100", "send", "01"});
	ASSERT_EQ(json.status, 0) << json.err;
	const std::vector<Json> writes = ops_named(json.out, "write");
	ASSERT_EQ(writes.size(), 3u);
	double sum = 0, squares = 0, low = 1e300, high = 0;
	for (const Json &w : writes) {
		const double ms = w["ms"].num();
		sum += ms;
		squares += ms * ms;
		low = std::min(low, ms);
		high = std::max(high, ms);
	}
	const double mean = sum / 3, deviation = std::sqrt(squares / 3 - mean * mean);
	const std::vector<Json> rounds = ops_named(json.out, "rounds");
	ASSERT_EQ(rounds.size(), 1u);
	const Json &calls = rounds[0]["calls"];
	ASSERT_EQ(calls.array().size(), 2u);
	const Json &write = calls.array()[0];
	EXPECT_EQ(write["call"].str(), "write 01");
	EXPECT_EQ(write["count"].num(), 3);
	EXPECT_DOUBLE_EQ(write["min_ms"].num(), 21.558);
	EXPECT_DOUBLE_EQ(write["max_ms"].num(), 1321.579);
	EXPECT_NEAR(write["avg_ms"].num(), mean, 0.0005);
	EXPECT_NEAR(write["dev_ms"].num(), deviation, 0.0005);
	EXPECT_EQ(calls.array()[1]["call"].str(), "read 260");

	Outcome text = glentctl({"--sim", "pelna", "--count", "3", "--interval", "100", "send", "01"});
	EXPECT_THAT(lines_of(text.out),
		    ::testing::IsSupersetOf({"rounds: 3 of 3 run, 3 without a failure",
					     "  write 01  3 calls, min/avg/max/dev 21.558/454.898/1321.579/612.836 ms",
					     "  read 260  3 calls, min/avg/max/dev 0.000/0.000/0.000/0.000 ms"}));
}

// --- a script from standard input, and the interactive mode --------------------

TEST(StandardInput, DashReadsTheScriptFromIt)
{
	Outcome r = glentctl({"--sim", "pelna", "-f", "-"}, {.input = "send 01 a5\nsend 01 02\n"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_THAT(r.out, HasSubstr("write 01 a5: ok"));
	EXPECT_THAT(r.out, HasSubstr("write 01 02: ok"));
	EXPECT_THAT(r.out, HasSubstr("  data     01 02\n"));

	Outcome bad = glentctl({"--sim", "pelna", "-f", "-"}, {.input = "send 01\nsend zz\n"});
	EXPECT_EQ(bad.status, 2);
	EXPECT_THAT(bad.err, HasSubstr("stdin:2: not hex in send: 'zz'"));
	EXPECT_EQ(bad.out, "") << "the whole script is read before anything runs";
}

// glentctl shell: each line runs as it comes, on the device opened once;
// a bad line is said and the session goes on; quit ends it.
TEST(Shell, RunsEachLineOnTheOneOpenDevice)
{
	Outcome r =
		glentctl({"--sim", "pelna", "--json", "shell"},
			 {.input = "send 01 a5\nreopen\nread => 6 80 01 02 01 a5 29\nfrob\nanswer 01 with a5 00 00 5a\n"
				   "read -l 4 => EPERM\nquit\nsend 02\n"});
	EXPECT_EQ(r.status, 2) << "the first failure's: the line not understood";
	EXPECT_EQ(ops_named(r.out, "open").size(), 1u);
	EXPECT_EQ(ops_named(r.out, "reopen").size(), 1u);
	const std::vector<Json> reads = ops_named(r.out, "read");
	ASSERT_EQ(reads.size(), 3u);
	EXPECT_TRUE(reads[1]["matched"].boolean());
	EXPECT_TRUE(reads[2]["matched"].boolean());
	EXPECT_EQ(ops_named(r.out, "write").size(), 1u) << "nothing after quit";
	EXPECT_THAT(r.err, HasSubstr("glentctl: line 4: unknown command 'frob'"));
	EXPECT_THAT(r.err, HasSubstr("glentctl: line 5: answer: a script's line (--file)"));

	Outcome refused = glentctl({"--sim", "pelna", "shell", "send", "01"});
	EXPECT_EQ(refused.status, 2);
	EXPECT_THAT(refused.err, HasSubstr("shell: commands typed a line at a time"));
}

namespace {

// glentctl on a terminal of its own (standard input, output and error): what
// it shows while each of the typed lines goes in, one after the other once
// the screen holds the text that line waits for.
struct Typed {
	std::string wait_for; // on the screen before the line is typed
	std::string line;     // what is typed, "\r" for Enter, "\x04" for Ctrl-D
	// Typed only once the program has the terminal out of canonical mode
	// (libedit reading a line): a Ctrl-D that the line discipline took as
	// end of file before that reaches libedit as a NUL, and is lost.
	bool raw = false;
};

// Whether the terminal behind the pty's master is in canonical mode: the
// master's TCGETS reports the terminal's own settings.
bool canonical(int master)
{
	termios t{};
	return tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) != 0;
}

std::string on_a_terminal(const std::vector<std::string> &args, const std::vector<Typed> &typed, int &status)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	EXPECT_GE(master, 0);
	grantpt(master);
	unlockpt(master);
	const std::string tty = ptsname(master);
	pid_t pid = fork();
	if (pid == 0) {
		setsid();
		int t = open(tty.c_str(), O_RDWR);
		dup2(t, 0);
		dup2(t, 1);
		dup2(t, 2);
		setenv("TERM", "dumb", 1);
		std::vector<char *> argv{const_cast<char *>(GLENTCTL)};
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(GLENTCTL, argv.data());
		_exit(127);
	}
	std::string screen;
	std::size_t next = 0, seen = 0;
	int raw_polls = 0; // of 10 ms each, waiting for the terminal's mode
	for (;;) {
		const bool waiting_for_raw = next < typed.size() && typed[next].raw && canonical(master);
		if (next < typed.size() && !waiting_for_raw &&
		    screen.find(typed[next].wait_for, seen) != std::string::npos) {
			seen = screen.find(typed[next].wait_for, seen) + typed[next].wait_for.size();
			EXPECT_EQ(write(master, typed[next].line.data(), typed[next].line.size()),
				  static_cast<ssize_t>(typed[next].line.size()));
			++next;
			continue;
		}
		pollfd p{master, POLLIN, 0};
		// Waiting for the terminal's mode, look again soon; else the
		// screen has stopped moving after 20 s.
		const int ready = poll(&p, 1, waiting_for_raw ? 10 : 20000);
		if (ready == 0 && waiting_for_raw && ++raw_polls < 2000)
			continue;
		if (ready <= 0)
			break;
		char buf[4096];
		const ssize_t n = read(master, buf, sizeof buf);
		if (n <= 0)
			break;
		screen.append(buf, static_cast<std::size_t>(n));
	}
	// A glentctl still waiting for a line when the screen stopped moving
	// has failed the test; it is not left behind.
	int w = 0;
	if (waitpid(pid, &w, WNOHANG) == 0) {
		kill(pid, SIGKILL);
		waitpid(pid, &w, 0);
	}
	status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
	close(master);
	return screen;
}

} // namespace

// On a terminal, no command at all is the interactive mode: a prompt, each
// answer with its times as soon as the line is typed, Ctrl-D to end; with
// libedit, the line before comes back with the up arrow.
TEST(Shell, OnATerminalNoCommandPromptsForOne)
{
	std::vector<Typed> typed = {{"glentctl> ", "send 01 a5\r"}, {"glentctl> ", "read\r"}};
	if (GLENT_LINE_EDITING)
		typed.push_back({"glentctl> ", "\x1b[A\x1b[A\r"}); // the history's send 01 a5 again
	// Ctrl-D at the prompt after the last line's answer (libedit redraws
	// its prompt as it recalls a line, and keeps the terminal as it is
	// between two lines, where a Ctrl-D would be the line discipline's).
	typed.push_back({GLENT_LINE_EDITING ? "(23.083 ms)" : "trailer  29", ""});
	typed.push_back({"glentctl> ", "\x04", GLENT_LINE_EDITING});
	int status = -1;
	const std::string screen = on_a_terminal({"--sim", "pelna"}, typed, status);
	EXPECT_EQ(status, 0) << screen;
	EXPECT_THAT(screen, HasSubstr("Ctrl-D or quit ends"));
	EXPECT_THAT(screen, HasSubstr("write 01 a5: ok, command taken (returned 0)  (1323.104 ms)"));
	EXPECT_THAT(screen, HasSubstr("read 260: 6 bytes  (0.000 ms)"));
	if (GLENT_LINE_EDITING)
		EXPECT_THAT(screen, HasSubstr("write 01 a5: ok, command taken (returned 0)  (23.083 ms)"))
			<< "the up arrow brought the line back, and the device stayed open: no reset";
}

// --- hints that fit where the lines are -------------------------------------------

struct HintCase {
	const char *name;
	std::vector<std::string> args;
	const char *says;    // on standard error
	const char *never;   // nowhere on it
	bool setsid = false; // without a controlling terminal
};

void PrintTo(const HintCase &c, std::ostream *os) { *os << c.name; }

class Hints : public ::testing::TestWithParam<HintCase> {};

TEST_P(Hints, PointWhereTheAnswerIs)
{
	const HintCase &c = GetParam();
	Outcome r = glentctl(c.args, {.before_exec = c.setsid ? std::function<void()>([] { setsid(); }) : nullptr});
	EXPECT_NE(r.status, 0);
	EXPECT_THAT(r.err, HasSubstr(c.says));
	EXPECT_THAT(r.err, Not(HasSubstr(c.never)));
}

INSTANTIATE_TEST_SUITE_P(Places, Hints,
			 ::testing::Values(
				 // No dmesg has the simulated kernel's lines.
				 HintCase{"simulated_text",
					  {"--sim", "sm", "--fault", "absent", "send", "01"},
					  "; the simulated kernel's lines above say more\n",
					  "dmesg"},
				 HintCase{"simulated_json",
					  {"--sim", "sm", "--json", "--fault", "absent", "send", "01"},
					  "; the simulated kernel's lines in its \"log\" say more\n",
					  "above"},
				 HintCase{"simulated_quiet",
					  {"--sim", "sm", "--quiet-log", "--fault", "absent", "send", "01"},
					  "--quiet-log left out the simulated kernel's lines",
					  "dmesg"},
				 // /dev/tty without a controlling terminal: ENXIO from the tty driver.
				 HintCase{"another_drivers_node",
					  {"--device", "/dev/tty", "read"},
					  "(ENXIO); the node is the character device 5:0 of /dev/tty",
					  "the module is not loaded",
					  true}),
			 testing_support::ByName());
