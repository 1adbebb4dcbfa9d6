// SPDX-License-Identifier: MIT OR GPL-2.0
// The driver core with its links stubbed: load and unload, the exclusive
// open, and the routing, results and log lines of read and write on each
// board, with the copies through user memory.
#include "support/case_names.h"
#include "support/module_fixture.h"
#include "support/stub_calls.h"

#include "glent/glent.h"
#include "glent/smart_cookie.h"
#include "sim/host/module_image.h"

#include <gmock/gmock.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_support::Bytes;
using Ops = std::vector<std::string>;
using glent::GLENT_MINOR;
using glent::GLENT_MSG_SIZE;
using glent::SCC_OK;
using glent::SCC_TIMEOUT;
using glent::uchar;

namespace {

// Tests drive the module through host while the link functions it would call are stubs that record
// each call. A usual test loads with load_on, opens with open_cleared, sets a handler with
// stubs::on, makes a file call, then compares stubs::ops() with the steps it expects.
class DriverCore : public testing_support::HostTest {
protected:
	void SetUp() override { stubs::reset(); }
	// The stub records and handlers live outside the fixture, so they are reset on both sides of a
	// test. The base tears down first, while the handlers are still in place.
	void TearDown() override
	{
		HostTest::TearDown();
		stubs::reset();
	}

	// Loads the stubbed module on a board; the bring-up's calls are cleared.
	void load_on(int pelna, int sm)
	{
		// The flags go in before the load because the module's init picks its bring-up steps from
		// them. A failed ASSERT here leaves this helper alone; the calling test runs on.
		host.set_board({pelna, sm});
		ASSERT_EQ(host.load("glent_stubbed"), 0) << host.loader.error();
		stubs::calls().clear();
	}

	// Opens, lets the bring-up that an open on the UART board leaves due run,
	// and clears the calls.
	int open_cleared()
	{
		int fd = host.open();
		EXPECT_GE(fd, 0);
		// The calls are cleared after the settle. In the other order the bring-up's own calls
		// would land in the test's record and upset its counts.
		host.settle(fd);
		stubs::calls().clear();
		return fd;
	}

	// The UART exchange answers with `frame` (and its length) or times out.
	static void uart_answers(Bytes frame, long result = SCC_OK)
	{
		// The frame and result are captured by value, since the handler runs long after this
		// function has returned.
		stubs::on("scc_process_cmd",
			  [frame, result](const stubs::Call &, std::uint8_t *buf, std::uint32_t *len) {
				  // Nothing here checks the size, so the frame must fit the module's response
				  // buffer. Frame and length are stored whatever the result is, which the timeout
				  // test relies on to find a frame behind a failed exchange.
				  std::copy(frame.begin(), frame.end(), buf);
				  *len = static_cast<std::uint32_t>(frame.size());
				  return result;
			  });
	}

	// Unlike the UART answer this sets no length, and a result other than 0 leaves the module's
	// buffer as it was.
	static void i2c_answers(Bytes answer, long result = 0)
	{
		stubs::on("bitbang_i2c_read",
			  [answer, result](const stubs::Call &, std::uint8_t *buf, std::uint32_t *) {
				  if (result == 0)
					  std::copy(answer.begin(), answer.end(), buf);
				  return result;
			  });
	}

	// Gives the loaded module's own buffer, so a module must be loaded. Tests use it to plant
	// marker bytes and to check which buffer a link was handed.
	uchar *response_buffer() { return module_symbol<uchar>("sc_response_msg"); }

	// The bytes run from 0xA0 to 0xAF, all different and none equal to the 0x5A that fills user
	// buffers, so a shifted, short or missing copy shows.
	static Bytes frame16()
	{
		Bytes f(16);
		for (std::size_t i = 0; i < f.size(); ++i)
			f[i] = static_cast<std::uint8_t>(0xA0 + i);
		return f;
	}
};

// --- load and unload --------------------------------------------------------

struct BringUpCase {
	// The flags as the host holds them, and the link calls the load must make, in order.
	int pelna, sm;
	Ops ops;
};

class BringUp : public DriverCore, public ::testing::WithParamInterface<BringUpCase> {};

// Each step's handler notes whether the lock was held at that moment. The notes must number as
// many as the expected steps and all be true, so a step made without the lock fails the
// comparison.
TEST_P(BringUp, RunsEachBoardsStepsInOrderUnderTheLock)
{
	const BringUpCase &c = GetParam();
	host.set_board({c.pelna, c.sm});
	std::vector<bool> locked;
	for (const char *op : {"init_gpio_base", "x86_uart_init", "pelna_glent_ovk_reset", "init_gpio_base_vask",
			       "vask_glent_ovk_reset"})
		stubs::on(op, [&](const stubs::Call &, std::uint8_t *, std::uint32_t *) {
			locked.push_back(host.lock_held());
			return 1L;
		});

	ASSERT_EQ(host.load("glent_stubbed"), 0);

	EXPECT_EQ(stubs::ops(), c.ops);
	EXPECT_EQ(locked, std::vector<bool>(c.ops.size(), true));
	for (const stubs::Call &call : stubs::calls())
		if (call.op == "x86_uart_init")
			EXPECT_EQ(call.arg, 1);
	// The device is registered whatever the flags are, also in the row with neither set, where no
	// step runs.
	EXPECT_EQ(host.misc.name_of(GLENT_MINOR), "glent");
	EXPECT_TRUE(log().empty());
}

// With both flags set the UART board's steps come before the I2C board's. The row with -7 and 2
// shows that a flag counts as set when it is not zero, not just when it is 1.
INSTANTIATE_TEST_SUITE_P(BoardFlags, BringUp,
			 ::testing::Values(BringUpCase{0, 0, {}},
					   BringUpCase{
						   1, 0, {"init_gpio_base", "x86_uart_init", "pelna_glent_ovk_reset"}},
					   BringUpCase{0, 1, {"init_gpio_base_vask", "vask_glent_ovk_reset"}},
					   BringUpCase{1,
						       1,
						       {"init_gpio_base", "x86_uart_init", "pelna_glent_ovk_reset",
							"init_gpio_base_vask", "vask_glent_ovk_reset"}},
					   BringUpCase{-7,
						       2,
						       {"init_gpio_base", "x86_uart_init", "pelna_glent_ovk_reset",
							"init_gpio_base_vask", "vask_glent_ovk_reset"}}),
			 [](const auto &info) {
				 using testing_support::signed_name;
				 // A test name may hold letters, digits and underscores, so the minus of -7 has to
				 // be spelled some other way.
				 return "pelna_" + signed_name(info.param.pelna) + "_sm_" + signed_name(info.param.sm);
			 });

// The minor is reserved before the load so that registration fails. That no link was called shows
// that registration comes before the bring-up, for each pair of flags.
TEST_F(DriverCore, TakenMinorFailsTheLoadWithEbusyAndOneLineTouchingNothing)
{
	for (auto [pelna, sm] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
		SCOPED_TRACE(testing::Message() << "pelna " << pelna << " sm " << sm);
		// One host serves all four rounds, so the log is emptied to let the count of one line hold
		// in each.
		host.log.clear();
		host.misc.reserve(GLENT_MINOR);
		host.set_board({pelna, sm});

		EXPECT_EQ(host.load("glent_stubbed"), -16);

		EXPECT_FALSE(host.loader.loaded());
		EXPECT_TRUE(stubs::calls().empty());
		ASSERT_EQ(host.log.lines().size(), 1u);
		// The text is compared raw, with its level prefix and the comma and space it ends on; a
		// change to the message has to be made here too.
		EXPECT_EQ(host.log.lines()[0].raw, "<4>Couldn't register misc device 3, ");
		EXPECT_EQ(host.log.lines()[0].level, 4);
		EXPECT_EQ(host.open(), -ENODEV);
		// Frees the minor so that the next round can reserve it again.
		host.misc.release(GLENT_MINOR);
	}
}

// Both flags are set so that a hardware step of either board during the unload would show among
// the calls.
TEST_F(DriverCore, UnloadIsRefusedWhileOpenAndOtherwiseOnlyDeregisters)
{
	load_on(1, 1);
	int fd = host.open();
	ASSERT_GE(fd, 0);
	EXPECT_EQ(host.unload(), -EBUSY);
	EXPECT_TRUE(host.loader.loaded());

	EXPECT_EQ(host.close(fd), 0);
	stubs::calls().clear();
	EXPECT_EQ(host.unload(), 0) << host.loader.error();
	// The calls were cleared after the close, so an empty record means that the unload itself
	// reached no link.
	EXPECT_TRUE(stubs::calls().empty());
	EXPECT_EQ(host.misc.find(GLENT_MINOR), nullptr);
	EXPECT_TRUE(host.ports.log().empty());
}

TEST_F(DriverCore, EveryLoadStartsFromFreshState)
{
	load_on(1, 0);
	uart_answers(frame16());
	int fd = open_cleared();
	ASSERT_EQ(host.write(fd, {0x01}), 0);
	ASSERT_EQ(host.close(fd), 0);
	ASSERT_EQ(host.unload(), 0) << host.loader.error();

	load_on(1, 0);
	fd = host.open();
	// 300 bytes is more than the 16-byte frame written under the last load. A response that
	// survived would come back as 16, not be turned down for want of room.
	sim::UserBuffer buf = host.user.alloc(300);
	EXPECT_EQ(host.read(fd, buf), 0) << "the stored response of the last load survived";
	EXPECT_EQ(host.close(fd), 0);
}

// The host keeps the object mapped and puts its writable state back before
// each later load; every load must still find the state a fresh mapping has,
// also after a load whose init failed.  A rebuilt object is mapped afresh.
TEST_F(DriverCore, KeptMappingRestoresFreshStateAndARebuiltObjectIsMappedAgain)
{
	namespace fs = std::filesystem;
	// The test changes the file's modification time, so it works on a copy and leaves the built
	// module alone. The process id in the name keeps test processes running side by side off each
	// other's copy.
	const fs::path copy = fs::temp_directory_path() / ("glent_kept_" + std::to_string(getpid()) + ".so");
	fs::copy_file(sim::Host::module_path("glent_stubbed"), copy, fs::copy_options::overwrite_existing);
	const std::uint64_t mappings = sim::ModuleImage::mappings();
	// The ASSERT inside leaves the lambda, not the test. The flags are set again before each load.
	auto load_copy = [&] {
		host.set_board({.pelna = 1, .sm = 0});
		ASSERT_EQ(host.load(copy.string()), 0) << host.loader.error();
		stubs::calls().clear();
	};
	for (int round = 0; round < 3; ++round) {
		SCOPED_TRACE(round);
		load_copy();
		// A first load maps the object; the later ones reuse the mapping,
		// except where the host maps afresh every time (AddressSanitizer).
		if (round == 0)
			EXPECT_TRUE(host.loader.last_load_mapped());
		int fd = host.open();
		sim::UserBuffer buf = host.user.alloc(300);
		// This read comes before the round's write, so in rounds 1 and 2 it would find the frame
		// written in the round before, had the state not been put back.
		EXPECT_EQ(host.read(fd, buf), 0) << "the stored response of the last load survived";
		uart_answers(frame16());
		ASSERT_EQ(host.write(fd, {0x01}), 0);
		ASSERT_EQ(host.close(fd), 0);
		ASSERT_EQ(host.unload(), 0) << host.loader.error();
		// A load whose init fails in between leaves nothing behind either.
		host.misc.reserve(GLENT_MINOR);
		// The minor is taken, so init fails after the object's state has been made ready. The next
		// round's first read shows whether that left anything behind.
		EXPECT_EQ(host.load(copy.string()), -EBUSY);
		host.misc.release(GLENT_MINOR);
	}
	// The loop makes six loads, a good and a failing one in each of three rounds, and with a kept
	// mapping they add one to the count. The result is stored because the last part of the test
	// depends on it.
	const bool kept = sim::ModuleImage::mappings() == mappings + 1;
#if !defined(__SANITIZE_ADDRESS__)
	EXPECT_TRUE(kept) << "each load mapped the object afresh";
#endif

	// Rebuilt: another modification time, and the next load maps it anew.
	fs::last_write_time(copy, fs::last_write_time(copy) - std::chrono::hours(1));
	// Counted afresh here, so that the check below sees the remapping alone and holds whether or
	// not the loop kept its mapping.
	const std::uint64_t before = sim::ModuleImage::mappings();
	load_copy();
	EXPECT_TRUE(host.loader.last_load_mapped());
	EXPECT_EQ(sim::ModuleImage::mappings(), before + 1);
	ASSERT_EQ(host.unload(), 0) << host.loader.error();
	// The new mapping is kept in its turn: a further load of the unchanged file reuses it. Where
	// the host maps at each load there is nothing to check.
	if (kept) {
		load_copy();
		EXPECT_FALSE(host.loader.last_load_mapped());
		ASSERT_EQ(host.unload(), 0) << host.loader.error();
	}
	fs::remove(copy);
}

// --- open and release -------------------------------------------------------

TEST_F(DriverCore, OneOpenerAtATime)
{
	load_on(0, 0);
	int first = host.open();
	ASSERT_GE(first, 0);
	EXPECT_EQ(host.open(), -16);
	// Asked twice, because a refused open must not free the device that the first opener still
	// holds.
	EXPECT_EQ(host.open(), -16);
	EXPECT_EQ(host.close(first), 0);
	int again = host.open();
	EXPECT_GE(again, 0);
	EXPECT_EQ(host.close(again), 0);
}

TEST_F(DriverCore, OfManyRacingOpensExactlyOneWins)
{
	load_on(0, 1);
	for (int round = 0; round < 20; ++round) {
		// The counters are atomic since all the threads add to them. The descriptors need no lock,
		// as each thread writes its own element.
		std::atomic<int> winners{0}, busy{0};
		std::vector<int> fds(16, -1);
		std::vector<std::thread> threads;
		std::atomic<bool> go{false};
		for (std::size_t i = 0; i < fds.size(); ++i)
			threads.emplace_back([&, i] {
				// The threads spin until all 16 have been started, so that their opens fall close
				// together. Without this the first could be done before the last exists.
				while (!go)
					std::this_thread::yield();
				fds[i] = host.open();
				(fds[i] >= 0 ? winners : busy)++;
			});
		go = true;
		for (std::thread &t : threads)
			t.join();
		ASSERT_EQ(winners, 1);
		ASSERT_EQ(busy, 15);
		// Closes the winner's file, or the next round would find the device busy for all 16.
		for (int fd : fds)
			if (fd >= 0)
				host.close(fd);
	}
}

// The kernel calls open with its misc layer's lock held: the open marks the
// bring-up due and queues the work item, which does it in the kernel thread,
// under the module's lock, as the open returns; the file's own calls then do
// only their own work.  Every open asks for the bring-up again, and the
// close touches nothing, so an open and a close make one too.
struct FirstCallCase {
	const char *name;
	Ops ops; // what the call itself does after the open's bring-up
};

// Lets a failing test print the case's name instead of the raw bytes of the struct.
void PrintTo(const FirstCallCase &c, std::ostream *os) { *os << c.name; }

class OpenOnTheUartBoard : public DriverCore, public ::testing::WithParamInterface<FirstCallCase> {};

TEST_P(OpenOnTheUartBoard, HasTheWorkItemDoTheBringUpUnderTheLock)
{
	const FirstCallCase &c = GetParam();
	const std::string call = c.name;
	load_on(1, 0);
	uart_answers(frame16());
	// What each bring-up step saw when it ran: whether the lock was held, and whether it ran on
	// the work item's thread. The equality lets whole vectors be compared.
	struct Where {
		bool locked, kernel_thread;
		bool operator==(const Where &) const = default;
	};
	std::vector<Where> where;
	for (const char *op : {"x86_uart_init", "pelna_glent_ovk_reset"})
		stubs::on(op, [&](const stubs::Call &call, std::uint8_t *, std::uint32_t *) {
			where.push_back({host.lock_held(), host.work.on_thread()});
			if (call.op == "x86_uart_init")
				EXPECT_EQ(call.arg, 1);
			return 1L;
		});
	for (int round = 0; round < 2; ++round) {
		SCOPED_TRACE("open " + std::to_string(round + 1));
		int fd = host.open();
		ASSERT_GE(fd, 0);
		// No settle is needed here: with no start delay set, the work item has run by the time the
		// open returns.
		EXPECT_EQ(stubs::ops(), (Ops{"x86_uart_init", "pelna_glent_ovk_reset"}));
		EXPECT_EQ(where, std::vector<Where>(2, Where{true, true})) << "not the work item's, under the lock";
		stubs::calls().clear();
		where.clear();

		sim::UserBuffer buf = host.user.alloc(GLENT_MSG_SIZE);
		if (call == "write")
			host.write(fd, Bytes{0x01});
		else if (call == "read")
			host.read(fd, buf);
		host.close(fd);
		// The calls were cleared after the bring-up, so a second bring-up by the file's call or by
		// the close would show here. A read adds nothing, since on this board it hands back what
		// is stored.
		EXPECT_EQ(stubs::ops(), c.ops);
		stubs::calls().clear();
	}
	EXPECT_EQ(host.work.runs().size(), 2u) << "one run of the work item for each open";
}

INSTANTIATE_TEST_SUITE_P(Calls, OpenOnTheUartBoard,
			 ::testing::Values(FirstCallCase{"write", {"scc_process_cmd"}}, FirstCallCase{"read", {}},
					   FirstCallCase{"close", {}}),
			 testing_support::ByName());

// Where the kernel thread has not begun when the file's first call takes
// the lock, the call does the bring-up itself, before its own work; the
// work item then finds nothing due.  One bring-up for the open either way.
TEST_F(DriverCore, AFirstCallBeforeTheWorkItemBeginsDoesTheBringUpItself)
{
	load_on(1, 0);
	uart_answers(frame16());
	// Holds the kernel thread back by 1 ms of simulated time, so the write below gets to the lock
	// first.
	host.work.start_delay = sim::ms(1);
	std::vector<bool> on_kernel_thread;
	stubs::on("pelna_glent_ovk_reset", [&](const stubs::Call &, std::uint8_t *, std::uint32_t *) {
		on_kernel_thread.push_back(host.work.on_thread());
		return 1L;
	});
	int fd = host.open();
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(stubs::calls().empty()) << "the kernel thread ran before its time";

	EXPECT_EQ(host.write(fd, Bytes{0x01}), 0);
	EXPECT_EQ(stubs::ops(), (Ops{"x86_uart_init", "pelna_glent_ovk_reset", "scc_process_cmd"}));
	// Lets the delayed work item run. The same three calls are then expected again, which shows
	// that it found the bring-up already done.
	host.finish_work();

	EXPECT_EQ(stubs::ops(), (Ops{"x86_uart_init", "pelna_glent_ovk_reset", "scc_process_cmd"}));
	// One entry, and false: the reset ran once, on the thread that made the write.
	EXPECT_EQ(on_kernel_thread, std::vector<bool>{false});
	ASSERT_EQ(host.work.runs().size(), 1u);
	EXPECT_EQ(host.work.runs()[0].start, host.work.runs()[0].queued + sim::ms(1));
	host.close(fd);
}

TEST_F(DriverCore, OpenOnOtherBoardsDoesNothingMore)
{
	for (auto [pelna, sm] : {std::pair{0, 0}, {0, 1}}) {
		load_on(pelna, sm);
		int fd = host.open();
		EXPECT_TRUE(stubs::calls().empty());
		host.close(fd);
		ASSERT_EQ(host.unload(), 0);
	}
}

TEST_F(DriverCore, AnOpenDuringTheResetOfAnotherOpenIsBusy)
{
	load_on(1, 0);
	// Starts at 0, so the check for -16 also fails if the handler did not run. The outer open has
	// claimed the device by the time its reset runs, and the inner one is turned away.
	int inner = 0;
	stubs::on("pelna_glent_ovk_reset", [&](const stubs::Call &, std::uint8_t *, std::uint32_t *) {
		inner = host.open();
		return 1L;
	});
	int fd = host.open(); // the reset runs as it returns
	EXPECT_GE(fd, 0);
	EXPECT_EQ(inner, -16);
	host.close(fd);
}

// --- read and write on the UART board ---------------------------------------

TEST_F(DriverCore, UartReadBeforeAnyWriteReturnsZero)
{
	load_on(1, 0);
	int fd = open_cleared();
	for (std::size_t len : {0u, 1u, 300u}) {
		// One byte more than the length passed, so that even a length of 0 has a byte to watch and
		// a copy that runs over by one shows.
		sim::UserBuffer buf = host.user.alloc(len + 1, 0x5A);
		EXPECT_EQ(host.read(fd, buf, len), 0);
		EXPECT_EQ(buf.bytes(), Bytes(len + 1, 0x5A));
	}
	EXPECT_TRUE(stubs::calls().empty());
	host.close(fd);
}

TEST_F(DriverCore, UartWriteHandsTheCommandAndClearedBuffersToTheExchange)
{
	load_on(1, 0);
	int fd = open_cleared();
	// A stray byte is planted so that the check for a cleared buffer has something to find.
	response_buffer()[100] = 0x77;
	bool cleared = false;
	stubs::on("scc_process_cmd", [&](const stubs::Call &, std::uint8_t *buf, std::uint32_t *len) {
		// Looks at the buffer at the moment of the call, before any answer is stored; after the
		// write it would be too late to tell.
		cleared = std::all_of(buf, buf + GLENT_MSG_SIZE, [](std::uint8_t b) { return b == 0; });
		*len = 4;
		return static_cast<long>(SCC_OK);
	});

	EXPECT_EQ(host.write(fd, {0xC0, 0xC1, 0x00, 0xFF}), 0);

	ASSERT_EQ(stubs::calls().size(), 1u);
	const stubs::Call &call = stubs::calls()[0];
	EXPECT_EQ(call.op, "scc_process_cmd");
	EXPECT_EQ(call.arg, 4);
	EXPECT_THAT(call.bytes, ElementsAre(0xC0, 0xC1, 0x00, 0xFF));
	EXPECT_EQ(call.buffer, response_buffer());
	EXPECT_NE(call.length, nullptr);
	EXPECT_TRUE(cleared);
	host.close(fd);
}

// The user buffer's length and what the read returns for it, with a 16-byte frame stored.
struct UartReadCase {
	std::size_t len;
	glent_ssize_t result;
};

class UartRead : public DriverCore, public ::testing::WithParamInterface<UartReadCase> {};

// Reads three times with the same outcome, because a read does not use up the stored frame. A
// refused read leaves the user's buffer as it was, and bytes past the frame keep their fill.
TEST_P(UartRead, HandsBackTheStoredFrameOnlyToABufferThatHoldsIt)
{
	const UartReadCase &c = GetParam();
	load_on(1, 0);
	int fd = open_cleared();
	uart_answers(frame16());
	ASSERT_EQ(host.write(fd, {0xC0, 0xC1}), 0);
	stubs::calls().clear();

	for (int again = 0; again < 3; ++again) {
		sim::UserBuffer buf = host.user.alloc(c.len, 0x5A);
		EXPECT_EQ(host.read(fd, buf), c.result);
		Bytes expect(c.len, 0x5A);
		if (c.result > 0)
			std::copy_n(frame16().begin(), 16, expect.begin());
		EXPECT_EQ(buf.bytes(), expect);
	}
	EXPECT_TRUE(stubs::calls().empty()) << "a read on the UART board makes no traffic";
	EXPECT_TRUE(log().empty());
	host.close(fd);
}

// 15 and 16 are the two sides of the limit: one byte short gives -1 and no partial copy, an exact
// fit gives the frame. Longer buffers still return 16, the frame's length and not the buffer's.
INSTANTIATE_TEST_SUITE_P(Lengths, UartRead,
			 ::testing::Values(UartReadCase{16, 16}, UartReadCase{15, -1}, UartReadCase{0, -1},
					   UartReadCase{17, 16}, UartReadCase{100, 16}),
			 [](const auto &info) { return "buffer_" + std::to_string(info.param.len); });

TEST_F(DriverCore, StoredResponseSurvivesCloseAndReopen)
{
	load_on(1, 0);
	int fd = open_cleared();
	uart_answers(frame16());
	ASSERT_EQ(host.write(fd, {0x01}), 0);
	host.close(fd);

	// Opened without clearing the calls, so the list below holds the write's exchange followed by
	// the reopen's bring-up, and shows that the bring-up leaves the stored frame alone.
	fd = host.open();
	sim::UserBuffer buf = host.user.alloc(16);
	EXPECT_EQ(host.read(fd, buf), 16); // after the reopen's bring-up
	EXPECT_EQ(stubs::ops(), (Ops{"scc_process_cmd", "x86_uart_init", "pelna_glent_ovk_reset"}));
	EXPECT_EQ(buf.bytes(), frame16());
	host.close(fd);
}

TEST_F(DriverCore, UartZeroLengthWriteStillCollectsAResponse)
{
	load_on(1, 0);
	int fd = open_cleared();
	// The 0 inside the answer shows that the read goes by the length the exchange reported and
	// does not stop at a zero byte.
	uart_answers({1, 2, 0, 3});
	EXPECT_EQ(host.write(fd, Bytes{}), 0);
	ASSERT_EQ(stubs::calls().size(), 1u);
	EXPECT_EQ(stubs::calls()[0].arg, 0);
	sim::UserBuffer buf = host.user.alloc(4);
	EXPECT_EQ(host.read(fd, buf), 4);
	EXPECT_EQ(buf.bytes(), (Bytes{1, 2, 0, 3}));
	host.close(fd);
}

TEST_F(DriverCore, UartExchangeThatTimedOutFailsTheWriteButKeepsTheFrame)
{
	load_on(1, 0);
	int fd = open_cleared();
	Bytes partial = frame16();
	// Byte 9 would be 0xA9 in the usual frame. Changing it makes sure that the read below returns
	// this exchange's bytes.
	partial[9] = 0xFF;
	uart_answers(partial, SCC_TIMEOUT);

	EXPECT_EQ(host.write(fd, {0x01}), -1);
	EXPECT_THAT(log(), ElementsAre("<2>Glent Write Failed\n"));
	EXPECT_EQ(host.log.lines()[0].level, 2);

	sim::UserBuffer buf = host.user.alloc(16);
	EXPECT_EQ(host.read(fd, buf), 16);
	EXPECT_EQ(buf.bytes(), partial);
	host.close(fd);
}

// --- read and write on the I2C board -----------------------------------------

TEST_F(DriverCore, I2cWriteSendsTheBytesAndReturnsZero)
{
	load_on(0, 1);
	int fd = open_cleared();
	// The empty command is sent too: it makes one link call with length 0.
	for (const Bytes &cmd : {Bytes{}, Bytes{0xA5}, Bytes{1, 2, 3, 4}}) {
		stubs::calls().clear();
		EXPECT_EQ(host.write(fd, cmd), 0);
		ASSERT_EQ(stubs::calls().size(), 1u);
		EXPECT_EQ(stubs::calls()[0].op, "bitbang_i2c_write");
		EXPECT_EQ(stubs::calls()[0].arg, static_cast<long>(cmd.size()));
		EXPECT_EQ(stubs::calls()[0].bytes, cmd);
	}
	EXPECT_TRUE(log().empty());
	host.close(fd);
}

TEST_F(DriverCore, I2cWriteFailureIsEpermWithItsLine)
{
	load_on(0, 1);
	int fd = open_cleared();
	// The link reports failure as 1, and the caller must see -1, not the link's own value.
	stubs::on("bitbang_i2c_write", [](const stubs::Call &, std::uint8_t *, std::uint32_t *) { return 1L; });
	EXPECT_EQ(host.write(fd, {0x10, 0x20}), -1);
	EXPECT_THAT(log(), ElementsAre("<2>Glent Write Failed\n"));
	host.close(fd);
}

// The result is what the user gets and link_result what the stubbed link returns. traffic says
// whether the link is reached at all, and log holds the lines that one read leaves.
struct I2cReadCase {
	std::size_t len;
	long link_result;
	glent_ssize_t result;
	bool traffic;
	Ops log;
};

class I2cRead : public DriverCore, public ::testing::WithParamInterface<I2cReadCase> {};

// Reads twice and expects a link call each time: on this board a read fetches anew and does not
// hand back an earlier answer.
TEST_P(I2cRead, FetchesFourBytesEveryTime)
{
	const I2cReadCase &c = GetParam();
	load_on(0, 1);
	int fd = open_cleared();
	const Bytes answer{0x00, 0xFF, 0x12, 0x34};
	i2c_answers(answer, c.link_result);

	for (int again = 0; again < 2; ++again) {
		stubs::calls().clear();
		sim::UserBuffer buf = host.user.alloc(c.len, 0x5A);
		EXPECT_EQ(host.read(fd, buf), c.result);
		Bytes expect(c.len, 0x5A);
		if (c.result == 4)
			std::copy(answer.begin(), answer.end(), expect.begin());
		EXPECT_EQ(buf.bytes(), expect);
		EXPECT_EQ(stubs::calls().size(), c.traffic ? 1u : 0u);
		if (c.traffic)
			EXPECT_EQ(stubs::calls()[0].buffer, response_buffer());
	}
	Ops expect_log;
	// The log is not cleared between the two reads, so the lines of one read are expected twice.
	for (int again = 0; again < 2; ++again)
		expect_log.insert(expect_log.end(), c.log.begin(), c.log.end());
	EXPECT_EQ(log(), expect_log);
	host.close(fd);
}

// A buffer under 4 bytes is refused before the link is called, so no answer is fetched and lost.
// The refusal is -EINVAL here, where the UART board gives -1.
INSTANTIATE_TEST_SUITE_P(LengthsAndResults, I2cRead,
			 ::testing::Values(I2cReadCase{4, 0, 4, true, {}}, I2cReadCase{100, 0, 4, true, {}},
					   I2cReadCase{3, 0, -EINVAL, false, {}}, I2cReadCase{0, 0, -EINVAL, false, {}},
					   I2cReadCase{4, 1, -1, true, {"<2>Glent Read Failed\n"}}),
			 [](const auto &info) {
				 return "buffer_" + std::to_string(info.param.len) +
					(info.param.link_result ? "_link_fails" : "");
			 });

// --- both flags, neither flag -------------------------------------------------

TEST_F(DriverCore, WithBothFlagsWriteTakesTheUartAndReadTheI2cPath)
{
	// With both flags the two directions part ways: the 16-byte frame that the write stored is not
	// what the read returns, which is 4 bytes fetched over I2C.
	load_on(1, 1);
	int fd = open_cleared();
	uart_answers(frame16());
	i2c_answers({9, 8, 7, 6});

	EXPECT_EQ(host.write(fd, {0x01}), 0);
	sim::UserBuffer buf = host.user.alloc(16);
	EXPECT_EQ(host.read(fd, buf), 4);
	EXPECT_EQ(stubs::ops(), (Ops{"scc_process_cmd", "bitbang_i2c_read"}));
	EXPECT_EQ(buf.bytes(4), (Bytes{9, 8, 7, 6}));
	host.close(fd);
}

TEST_F(DriverCore, WithNeitherFlagReadAndWriteReturnZeroAndCopyNothing)
{
	load_on(0, 0);
	int fd = open_cleared();
	sim::UserBuffer buf = host.user.alloc(8, 0x5A);
	EXPECT_EQ(host.write(fd, buf, 8), 0);
	// 1000 is more than both the 8-byte buffer and the 260-byte limit on commands, yet gives 0,
	// since with no board the length is not checked and nothing is copied.
	EXPECT_EQ(host.write(fd, buf, 1000), 0);
	EXPECT_EQ(host.read(fd, buf), 0);
	EXPECT_EQ(buf.bytes(), Bytes(8, 0x5A));
	EXPECT_EQ(host.user.copies(), 0u);
	EXPECT_TRUE(stubs::calls().empty());
	host.close(fd);
}

// --- mends: oversize commands, failed copies ----------------------------------

class EitherBoard : public DriverCore, public ::testing::WithParamInterface<std::pair<int, int>> {
protected:
	// Both links get an answer whichever board is loaded, the I2C one being the frame's first 4
	// bytes, 0xA0 to 0xA3. The write at the end leaves a stored response on the UART board for the
	// tests to look for.
	void SetUp() override
	{
		DriverCore::SetUp();
		load_on(GetParam().first, GetParam().second);
		uart_answers(frame16());
		Bytes frame = frame16();
		i2c_answers(Bytes(frame.begin(), frame.begin() + 4));
		fd = open_cleared();
		ASSERT_EQ(host.write(fd, {0x01}), 0);
		stubs::calls().clear();
	}
	void TearDown() override
	{
		// Closed before the base tears down, since an open file makes the module refuse to unload.
		host.close(fd);
		DriverCore::TearDown();
	}
	bool uart() const { return GetParam().first != 0; }
	// What a read hands back on this board after the write of SetUp.
	void expect_stored_response()
	{
		// The same 16-byte buffer gets 16 stored bytes on the UART board and 4 freshly fetched
		// ones on the I2C board, so on the latter this call adds a link call.
		sim::UserBuffer buf = host.user.alloc(16);
		glent_ssize_t want = uart() ? 16 : 4;
		EXPECT_EQ(host.read(fd, buf), want);
		Bytes frame = frame16();
		EXPECT_EQ(buf.bytes(want), Bytes(frame.begin(), frame.begin() + want));
	}
	int fd = -1;
};

TEST_P(EitherBoard, CommandsUpTo260BytesGoOutWhole)
{
	Bytes cmd(260);
	// Multiplying by 7 gives 256 different values before the pattern repeats, so a command cut
	// short or shifted would not match. Byte 37, for example, is 259 less 256, which is 3.
	for (std::size_t i = 0; i < cmd.size(); ++i)
		cmd[i] = static_cast<std::uint8_t>(i * 7);
	EXPECT_EQ(host.write(fd, cmd), 0);
	ASSERT_EQ(stubs::calls().size(), 1u);
	EXPECT_EQ(stubs::calls()[0].arg, 260);
	EXPECT_EQ(stubs::calls()[0].bytes, cmd);
}

TEST_P(EitherBoard, LongerCommandsAreEinvalAndSendNothing)
{
	// 261 is the first length over the limit. 65540 would look like a harmless 4 if the length
	// were cut to 16 bits before the check.
	for (std::size_t len : {261u, 1000u, 65536u + 4}) {
		sim::UserBuffer buf = host.user.alloc(len);
		EXPECT_EQ(host.write(fd, buf, len), -EINVAL);
	}
	EXPECT_TRUE(stubs::calls().empty());
	EXPECT_TRUE(log().empty());
	stubs::calls().clear();
	if (uart())
		expect_stored_response();
}

TEST_P(EitherBoard, WriteWhoseCopyFaultsIsEfaultAndKeepsTheStoredResponse)
{
	// The I2C board has no response stored by SetUp's write, so a marker stands in for one, to
	// show whether a failed write clears the buffer.
	if (!uart())
		response_buffer()[0] = 0x99; // as a read leaves it
	// The copy fails once at its first byte and once after 3 bytes, so a command that arrived in
	// part is covered as well.
	for (unsigned long after : {0ul, 3ul}) {
		host.user.fail_copies(1, after);
		EXPECT_EQ(host.write(fd, Bytes(8, 0x42)), -EFAULT);
	}
	sim::UserBuffer unmapped_end = host.user.alloc(4);
	EXPECT_EQ(host.write(fd, unmapped_end, 8), -EFAULT) << "a command running past the user buffer";
	// Goes to the file layer directly, which takes a bare pointer.
	EXPECT_EQ(host.files.write(fd, nullptr, 8), -EFAULT) << "a null user pointer";
	EXPECT_TRUE(stubs::calls().empty());
	if (uart())
		expect_stored_response();
	else
		EXPECT_EQ(response_buffer()[0], 0x99) << "the response buffer was cleared";
}

TEST_P(EitherBoard, ReadWhoseCopyFaultsIsEfault)
{
	// One copy is made to fail. The null pointer further down faults by itself, and the last read
	// then succeeds, so a failed read has not spoiled the response.
	host.user.fail_copies(1);
	sim::UserBuffer buf = host.user.alloc(16, 0x5A);
	EXPECT_EQ(host.read(fd, buf), -EFAULT);
	EXPECT_EQ(buf.bytes(), Bytes(16, 0x5A));
	EXPECT_EQ(host.files.read(fd, nullptr, 16), -EFAULT) << "a null user pointer";
	expect_stored_response();
}

INSTANTIATE_TEST_SUITE_P(Boards, EitherBoard, ::testing::Values(std::pair{1, 0}, std::pair{0, 1}),
			 [](const auto &info) { return info.param.first ? "uart" : "i2c"; });

// --- the lock ------------------------------------------------------------------

TEST_F(DriverCore, CallsOnASharedFileNeverOverlapInTheLinks)
{
	// Both flags are set so that writes go to the UART link and reads to the I2C link; one lock
	// has to keep the two apart.
	load_on(1, 1);
	int fd = host.open();
	// The device can be opened once at a time, so a second descriptor for the same open file is
	// what lets callers share it.
	int twin = host.files.dup(fd);
	std::atomic<int> inside{0}, overlaps{0};
	auto link = [&](const stubs::Call &, std::uint8_t *, std::uint32_t *len) {
		// The increment returns the count from before, so anything but 0 means that another thread
		// is in a link at this moment. The short sleep widens the window in which an overlap would
		// be caught.
		if (inside++ != 0)
			++overlaps;
		std::this_thread::sleep_for(std::chrono::microseconds(50));
		if (len)
			*len = 4;
		--inside;
		return 0L;
	};
	stubs::on("scc_process_cmd", link);
	stubs::on("bitbang_i2c_read", link);

	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([&, t] {
			sim::UserBuffer buf = host.user.alloc(8);
			for (int i = 0; i < 25; ++i) {
				// Threads 0 and 1 write and 2 and 3 read, and in each pair one uses the twin and
				// the other the first descriptor, so both kinds of call run on both.
				int d = t % 2 ? fd : twin;
				if (t < 2)
					host.write(d, buf, 2);
				else
					host.read(d, buf);
			}
		});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(overlaps, 0);
	// Four threads with 25 calls each make 100 link calls, and the open's bring-up adds its two
	// steps.
	EXPECT_EQ(stubs::calls().size(), 100u + 2u);
	host.close(twin);
	host.close(fd);
}

TEST_F(DriverCore, AWriteDuringTheLoadTimeBringUpWaitsForIt)
{
	host.set_board({.pelna = 1, .sm = 0});
	std::thread early;
	std::atomic<bool> written{false};
	stubs::on("pelna_glent_ovk_reset", [&](const stubs::Call &, std::uint8_t *, std::uint32_t *) {
		// The reset runs again for the thread's own open, and the check keeps that second run from
		// starting another thread.
		if (!early.joinable())
			early = std::thread([&] {
				int fd = host.open(); // the device is registered already
				host.write(fd, Bytes{0x01});
				written = true;
				host.close(fd);
			});
		// Gives the other thread time to open and reach the lock while the bring-up still holds
		// it. A write that did not wait would have set the flag by then.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		EXPECT_FALSE(written) << "a write ran inside the bring-up";
		return 1L;
	});
	ASSERT_EQ(host.load("glent_stubbed"), 0);
	early.join();
	Ops ops = stubs::ops();
	// The load's three steps come first and the exchange last. What lies between is left open,
	// since the early open asks for a bring-up of its own.
	ASSERT_GE(ops.size(), 4u);
	EXPECT_EQ(Ops(ops.begin(), ops.begin() + 3), (Ops{"init_gpio_base", "x86_uart_init", "pelna_glent_ovk_reset"}));
	EXPECT_EQ(ops.back(), "scc_process_cmd");
}

// The rule that the calls of the links run with the module's lock held is
// checked through the seam, as lockdep checks it in a real kernel: for the
// task that calls, not merely for someone.
struct LockRuleCase {
	const char *name;
	// At most one of the two may be set: with both, the test would wait for a lock that the other
	// thread gives up only after the test is done.
	bool held_here, held_elsewhere;
	bool met;
};

class LockRule : public DriverCore, public ::testing::WithParamInterface<LockRuleCase> {};

TEST_P(LockRule, HoldsOnlyForTheTaskThatHasTheLock)
{
	const LockRuleCase &c = GetParam();
	std::thread other;
	std::atomic<bool> taken{false}, done{false};
	if (c.held_elsewhere)
		other = std::thread([&] {
			host.lock();
			taken = true;
			while (!done)
				std::this_thread::yield();
			host.unlock();
		});
	// Waits until the other thread really has the lock; otherwise the check could run while it is
	// still free and prove nothing about another holder.
	while (c.held_elsewhere && !taken)
		std::this_thread::yield();
	if (c.held_here)
		host.lock();
	if (c.met)
		EXPECT_NO_THROW(glent_lock_assert_held());
	else
		EXPECT_THROW(glent_lock_assert_held(), std::logic_error);
	if (c.held_here)
		host.unlock();
	// Set before the join, because the other thread keeps the lock until it sees this.
	done = true;
	if (other.joinable())
		other.join();
}

INSTANTIATE_TEST_SUITE_P(Tasks, LockRule,
			 ::testing::Values(LockRuleCase{"held by the caller", true, false, true},
					   LockRuleCase{"free", false, false, false},
					   LockRuleCase{"held by another task", false, true, false}),
			 testing_support::ByName());

TEST_F(DriverCore, EveryReadAndWriteChecksTheLockRule)
{
	load_on(1, 0);
	int fd = host.open();
	// Counted after the open, so that checks made in its bring-up stay out. The write and the read
	// then add one each.
	const std::uint64_t before = host.lock_checks();
	host.write(fd, Bytes{0x01});
	sim::UserBuffer buf = host.user.alloc(8);
	host.read(fd, buf);
	EXPECT_EQ(host.lock_checks() - before, 2u);
	host.close(fd);
}

// A caller waiting for the lock behind a long exchange (a silent controller
// holds it about 1.5 s) can be called off by a signal: the file operation
// gives the kernel's restart code and touches nothing.  A signal that is
// already pending stops the wait as well; a free lock is taken regardless.
struct SignalCase {
	const char *op;
	bool pending_before;
};

inline void PrintTo(const SignalCase &c, std::ostream *os)
{
	*os << c.op << (c.pending_before ? ", signal already pending" : ", signal while waiting");
}

class SignalledWaiter : public DriverCore, public ::testing::WithParamInterface<SignalCase> {};

// One thread is held inside the exchange with the lock taken while a second makes the call under
// test. With both flags set, a write and a read would reach different links, but they wait for the
// same lock.
TEST_P(SignalledWaiter, GivesUpTheLockWithTheRestartCode)
{
	const SignalCase &c = GetParam();
	load_on(1, 1);
	int fd = open_cleared();
	std::promise<void> inside, finish;
	std::shared_future<void> finished = finish.get_future().share();
	bool first = true;
	stubs::on("scc_process_cmd", [&](const stubs::Call &, std::uint8_t *, std::uint32_t *len) {
		// Just the first exchange blocks. The write at the end of the test comes through here too
		// and must pass straight on.
		if (std::exchange(first, false)) {
			inside.set_value();
			finished.wait();
		}
		*len = 4;
		return static_cast<long>(SCC_OK);
	});
	std::thread holder([&] { host.write(fd, Bytes{0x01}); });
	inside.get_future().wait();

	std::promise<std::thread::id> task;
	std::promise<glent_ssize_t> result;
	std::thread waiter([&] {
		// The waiter hands out its own id, because a signal is addressed to a thread by that id.
		task.set_value(std::this_thread::get_id());
		if (c.pending_before)
			host.signal(std::this_thread::get_id());
		sim::UserBuffer buf = host.user.alloc(8);
		result.set_value(std::string(c.op) == "write" ? host.write(fd, Bytes{0x02}) : host.read(fd, buf));
	});
	std::thread::id waiter_task = task.get_future().get();
	if (!c.pending_before) {
		// Holds the signal back until a caller is really waiting for the lock. Sent sooner, it
		// would already be pending when the call starts, which is the other case.
		host.wait_for_lock_waiter();
		host.signal(waiter_task);
	}
	// The result arrives while the holder is still inside the exchange, so the wait was ended by
	// the signal and not by the lock coming free. The holder is let go after this.
	EXPECT_EQ(result.get_future().get(), -GLENT_ERESTARTSYS);
	waiter.join();
	finish.set_value();
	holder.join();

	EXPECT_EQ(stubs::ops(), Ops{"scc_process_cmd"}); // the signalled caller reached no link
	stubs::calls().clear();
	EXPECT_EQ(host.lock_interrupted(), 1u);
	EXPECT_FALSE(host.lock_held());
	// The signal is kept under a thread id, and an id may be given to a new thread once the old
	// one has ended, so it is taken back here.
	host.clear_signal(waiter_task);
	// With the signal pending and the lock free, the lock is taken as usual.
	host.signal(std::this_thread::get_id());
	EXPECT_EQ(host.write(fd, Bytes{0x03}), 0);
	host.clear_signal(std::this_thread::get_id());
	host.close(fd);
}

INSTANTIATE_TEST_SUITE_P(Calls, SignalledWaiter,
			 ::testing::Values(SignalCase{"write", false}, SignalCase{"write", true},
					   SignalCase{"read", false}, SignalCase{"read", true}),
			 [](const auto &info) {
				 return std::string(info.param.op) + (info.param.pending_before
									      ? "_signal_already_pending"
									      : "_signal_while_waiting");
			 });

// A write called off while it waits for the load-time bring-up leaves the
// open's bring-up due: the next call does it, then its own work.
TEST_F(DriverCore, AWriteCalledOffBeforeTheBringUpLeavesItDue)
{
	host.set_board({.pelna = 1, .sm = 0});
	std::thread early;
	glent_ssize_t early_write = 0;
	int early_fd = -1;
	bool first = true;
	stubs::on("pelna_glent_ovk_reset", [&](const stubs::Call &, std::uint8_t *, std::uint32_t *) {
		// Just the load's own reset starts the early thread. The reset that the later write brings
		// about passes through.
		if (std::exchange(first, false)) {
			std::promise<glent_ssize_t> written;
			early = std::thread([&] {
				early_fd = host.open(); // registered already; returns at once
				// A failed open hands on its error as the result. Without any value set, the wait
				// for it in the handler would not end.
				written.set_value(early_fd < 0 ? early_fd : host.write(early_fd, Bytes{0x01}));
			});
			host.wait_for_lock_waiter();
			host.signal(early.get_id());
			// Waited for inside the handler, with the load still in its bring-up: the write must
			// return although the lock has not been released.
			early_write = written.get_future().get(); // given up before the lock is free
		}
		return 1L;
	});
	ASSERT_EQ(host.load("glent_stubbed"), 0);
	// Taken before the join, after which the thread object no longer has the id.
	std::thread::id early_task = early.get_id();
	early.join();
	host.clear_signal(early_task);
	EXPECT_EQ(early_write, -GLENT_ERESTARTSYS);
	// Drops the load's calls, so the list checked below holds what the second write did: the
	// bring-up still due, then its exchange.
	stubs::calls().clear();

	uart_answers(frame16());
	ASSERT_GE(early_fd, 0); // the early thread's file, still open
	EXPECT_EQ(host.write(early_fd, Bytes{0x02}), 0);
	EXPECT_EQ(stubs::ops(), (Ops{"x86_uart_init", "pelna_glent_ovk_reset", "scc_process_cmd"}));
	host.close(early_fd);
}

} // namespace
