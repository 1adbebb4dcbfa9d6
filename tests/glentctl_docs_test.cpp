// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl's help, its man page and the README, checked against the tool run
// as a process: every command and option documented, every example of the
// help running to its end, and the usage lines, board names, environment
// variables, forms of hex and exit statuses the same in each.
#include "support/glentctl_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using testing_support::glentctl;
using testing_support::Json;
using testing_support::json_lines;
using testing_support::lines_of;
using testing_support::Outcome;
using testing_support::Scratch;
using testing_support::slurp;
using testing_support::written;

// --- the help -------------------------------------------------------------------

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
