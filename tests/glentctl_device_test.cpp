// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl run as a process on a device node: plain POSIX calls on a FIFO that
// stands in for glent's node, what a write returned (a short write among
// them), the line on a terminal while a call waits, a call that blocks cut at
// --timeout, and the check of what --device names.
#include "support/case_names.h"
#include "support/glentctl_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::glentctl;
using testing_support::Json;
using testing_support::json_lines;
using testing_support::ops_named;
using testing_support::Outcome;
using testing_support::Scratch;
using testing_support::slurp;
using Bytes = std::vector<std::uint8_t>;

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
