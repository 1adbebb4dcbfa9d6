// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl's reader of /dev/kmsg: which records are the kernel's, with what
// level, time and text, and what it says when it may not read them.
#include "tools/glentctl/kmsg.h"

#include "support/case_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using ::testing::HasSubstr;

namespace {

struct RecordCase {
	const char *name;
	const char *record;
	bool kernels; // a record of the kernel's facility
	int level;
	std::uint64_t time_ns;
	const char *raw;
};

void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }

class KmsgRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(KmsgRecord, IsTakenApartAsTheModulePrintedIt)
{
	const RecordCase &c = GetParam();
	auto line = glentctl::parse_kmsg_record(c.record);
	ASSERT_EQ(line.has_value(), c.kernels);
	if (!line)
		return;
	EXPECT_EQ(line->level, c.level);
	EXPECT_EQ(line->time_ns, c.time_ns);
	EXPECT_EQ(line->raw, c.raw);
	EXPECT_EQ(line->text, std::string(c.raw).substr(3));
}

INSTANTIATE_TEST_SUITE_P(
	Records, KmsgRecord,
	::testing::Values(RecordCase{"crit", "2,1043,5140900,-;Glent Write Failed\n", true, 2, 5'140'900'000,
				     "<2>Glent Write Failed\n"},
			  // A line printed without a level has the kernel's default.
			  RecordCase{"default_level", "4,7,12,-;Didn't receive any data from UART1 i: 0\n", true, 4,
				     12'000, "<4>Didn't receive any data from UART1 i: 0\n"},
			  RecordCase{"with_its_dictionary",
				     "4,8,13,-,caller=T55;glent: UART1 parity error at frame byte 2\n SUBSYSTEM=x\n",
				     true, 4, 13'000, "<4>glent: UART1 parity error at frame byte 2\n"},
			  RecordCase{"escaped_as_the_kernel_hands_it", "6,9,14,-;a\\x09b\n", true, 6, 14'000,
				     "<6>a\\x09b\n"},
			  // User space writing to /dev/kmsg gets facility 1: not the module's.
			  RecordCase{"user_space", "14,10,15,-;systemd[1]: started\n", false, 0, 0, ""},
			  RecordCase{"no_prefix", "Glent Write Failed\n", false, 0, 0, ""},
			  RecordCase{"prefix_too_short", "2,1043;Glent Write Failed\n", false, 0, 0, ""},
			  RecordCase{"not_a_number", "x,1,2,-;text\n", false, 0, 0, ""}),
	testing_support::ByName());

TEST(KmsgProblem, NamesTheCauseAndWhereTheLinesAreInstead)
{
	EXPECT_EQ(
		glentctl::kmsg_problem("/dev/kmsg", EPERM, 1),
		"the kernel's lines are not shown: cannot read /dev/kmsg: Operation not permitted "
		"(kernel.dmesg_restrict is 1: only root, or CAP_SYSLOG, may read it); sudo dmesg or journalctl -k shows them");
	EXPECT_THAT(glentctl::kmsg_problem("/dev/kmsg", EACCES, 0),
		    HasSubstr("(only root, or CAP_SYSLOG, may read it here)"));
	EXPECT_THAT(glentctl::kmsg_problem("/dev/kmsg", ENOENT, -1),
		    HasSubstr("cannot read /dev/kmsg: No such file or directory; sudo dmesg or journalctl -k"));

	glentctl::KernelLog missing("/nonexistent/kmsg");
	EXPECT_FALSE(missing.readable());
	EXPECT_THAT(missing.problem(), HasSubstr("cannot read /nonexistent/kmsg: No such file or directory"));
	EXPECT_TRUE(missing.take().empty());
}

// Against the machine's own /dev/kmsg: a record that user space wrote there
// (facility 1) is not taken as the kernel's.
TEST(KernelLog, TakesOnlyTheKernelsRecordsFromItsOpenOn)
{
	glentctl::KernelLog log;
	int w = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
	if (!log.readable() || w < 0)
		GTEST_SKIP() << "/dev/kmsg cannot be read and written here: " << log.problem();
	const std::string mine = "<2>glentctl kmsg test " + std::to_string(getpid()) + "\n";
	ASSERT_EQ(write(w, mine.data(), mine.size()), static_cast<ssize_t>(mine.size()));
	close(w);
	for (const glentctl::KernelLine &l : log.take())
		EXPECT_THAT(l.text, ::testing::Not(HasSubstr("glentctl kmsg test"))) << "a user-space record";
}

} // namespace
