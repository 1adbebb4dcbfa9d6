// SPDX-License-Identifier: MIT OR GPL-2.0
// The vfio-user server against a client on a socket pair: bad
// messages, which get an error reply or end the connection, and never reach
// the function.
#include "support/case_names.h"
#include "support/vfio_user_fixture.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

namespace cmd = testing_support::vfio_user_command;
using testing_support::access;
using testing_support::Bytes;
using testing_support::config_region;
using testing_support::Fields;
using testing_support::vfio_user_message;
using testing_support::vfio_user_no_reply;
using testing_support::vfio_user_reply;
using testing_support::VfioUser;
using testing_support::VfioUserMessage;
using vfio_user::Server;
using Status = vfio_user::Server::Status;

// --- bad messages ----------------------------------------------------------------------

// What a bad message gets.
enum class Outcome { error_reply, nothing, dropped };

// The table at the end fills these by position, so a new member has to go last and have a default,
// or every row after it shifts. Rows may stop early: a dropped message names no errno, and only a
// row that sets before_version has to spell out the errno ahead of it.
struct BadCase {
	const char *name;
	Bytes message; // sent after VERSION, unless before_version
	Outcome outcome;
	// Compared only for error_reply; the other two outcomes leave it at 0, as there is no reply to
	// hold it against.
	std::uint32_t error = 0; // the reply's errno
	bool before_version = false;
};

// GoogleTest finds this by argument lookup and prints a failing parameter by its name instead of
// dumping the message's bytes.
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

// Shared by bad(), which stamps it on each message, and the test, which expects the reply to echo
// it.
constexpr std::uint16_t bad_id = 0xB0D;

// The payload goes in unchecked, so a row can give a command a length or content that does not
// suit it. The flags are 0 for a plain command; rows pass others to pose as a reply, to use an
// unknown type or to ask for no reply.
Bytes bad(std::uint16_t command, const Bytes &payload, std::uint32_t flags = 0)
{
	return vfio_user_message(command, payload, bad_id, flags);
}
// A header whose size field is size, whatever follows.
Bytes sized(std::uint32_t size, std::size_t sent)
{
	// The 16 bytes taken off are the header, so sent counts the whole message and must be at least
	// 16: the subtraction is unsigned and would wrap below that.
	Bytes m = bad(cmd::region_write, Bytes(sent - 16, 0xEE));
	// The size field sits at byte 4 of the header and is overwritten after the message is built,
	// so it can disagree with what is sent: sized(8, 16) sends 16 bytes that claim to be 8.
	std::memcpy(&m[4], &size, 4);
	return m;
}
// The offset stays 64 bits wide, which the rows near 2^64 and at 4 GiB need.
Bytes read_of(std::uint32_t region, std::uint64_t offset, std::uint32_t count)
{
	return bad(cmd::region_read, access(region, offset, count));
}
// count is what the request claims and data is how many bytes really follow, so the two can
// differ: write_of(0, 0, 4, 2) announces 4 bytes and carries 2.
Bytes write_of(std::uint32_t region, std::uint64_t offset, std::uint32_t count, std::size_t data)
{
	return bad(cmd::region_write, access(region, offset, count, Bytes(data, 0x11)));
}
Bytes info_of(std::uint16_t command, std::uint32_t argsz, std::uint32_t index, std::size_t size)
{
	// This is 32 bytes, the longest info request in the table, with argsz at byte 0 and the index
	// at byte 8; shorter requests are cut from it.
	Bytes p = Fields().u32(argsz).u32(0).u32(index).u32(0).u64(0).u64(0).data;
	// size is the payload's real length and argsz only what it claims. With argsz 15 and size 16
	// the length is right and argsz alone is at fault; with 16 and 12 it is the other way round.
	p.resize(size);
	return bad(command, p);
}

class BadMessage : public VfioUser, public ::testing::WithParamInterface<BadCase> {
protected:
	void SetUp() override
	{
		// An override replaces the base's SetUp, so it is called by hand, and before negotiate(),
		// which needs the connection.
		VfioUser::SetUp();
		// A row that tests a command ahead of VERSION must find the handshake undone; the test
		// does it later.
		if (!GetParam().before_version)
			negotiate();
	}
};

// A bad message gets an error reply with its ID, command and errno and no
// payload (or nothing, when it asked for no reply), reaches nothing of the
// function, and the next command is answered as ever; one that cannot be
// answered ends the connection.
TEST_P(BadMessage, IsRefusedWithoutReachingTheFunction)
{
	const BadCase &c = GetParam();
	client.send(c.message);
	const Status status = pump();
	std::vector<VfioUserMessage> replies = client.receive();
	// Checked ahead of the branches so that it holds for all three outcomes, and before the
	// closing read, which is a valid access.
	EXPECT_TRUE(device.accesses.empty());
	EXPECT_TRUE(device.placed.empty());
	EXPECT_EQ(device.resets, 0);
	if (c.outcome == Outcome::dropped) {
		EXPECT_EQ(status, Status::protocol_error);
		EXPECT_TRUE(replies.empty());
		// The connection is over, so the closing read could not be answered.
		return;
	}
	ASSERT_EQ(status, Status::ok);
	if (c.outcome == Outcome::nothing) {
		EXPECT_TRUE(replies.empty());
	} else {
		// An assertion that stops the test, since replies[0] is used below.
		ASSERT_EQ(replies.size(), 1u);
		std::uint16_t command;
		// The command is bytes 2 and 3 of the message as sent, so the row need not state it twice.
		std::memcpy(&command, &c.message[2], 2);
		EXPECT_EQ(replies[0].id, bad_id);
		EXPECT_EQ(replies[0].command, command);
		// Compared whole, not masked: any further flag bit fails.
		EXPECT_EQ(replies[0].flags, vfio_user_reply | testing_support::vfio_user_error);
		EXPECT_EQ(replies[0].error, c.error) << std::strerror(static_cast<int>(replies[0].error));
		// The size counts the header, so 16 means no payload.
		EXPECT_EQ(replies[0].size, 16u);
	}
	// The handshake still has to succeed after the early command was refused, and the read below
	// depends on it.
	if (c.before_version)
		negotiate();
	// This also shows that the stream is still in step: had the rest of the oversized message not
	// been skipped, its 0xEE bytes would be taken for the next header.
	EXPECT_EQ(read(0, 4, 4), 0u) << "the next command is answered";
}

// Configuration space ends at 256 bytes: 2 bytes at 255 end at 257, and 4 at 0xFE end at 258.
constexpr std::uint32_t config = config_region;

// Most limits are tried just beyond the edge: DMA_MAP takes 32 bytes, so 31 and 33 are sent. BAR 0
// has 64 bytes, so 4 at 62 end at 66. An offset of ~0ull - 1 is 2^64 - 2, and adding 4 wraps to 2,
// which a plain comparison of the end with 64 would let through. An offset of 1ull << 32 would
// become 0 if cut to 32 bits, and look valid.
INSTANTIATE_TEST_SUITE_P(
	Messages, BadMessage,
	::testing::Values(
		// The stream can no longer be split, or the message answered.
		BadCase{"a size under the header's", sized(8, 16), Outcome::dropped},
		BadCase{"a size of 0", sized(0, 16), Outcome::dropped},
		BadCase{"a reply from the client", bad(cmd::device_get_info, Bytes(16), vfio_user_reply),
			Outcome::dropped},
		BadCase{"a message of an unknown type", bad(cmd::device_get_info, Bytes(16), 0x2), Outcome::dropped},
		// Oversized: refused at its header, the rest skipped as it comes.
		BadCase{"a message past the largest", sized(Server::max_message + 1, Server::max_message + 1),
			Outcome::error_reply, E2BIG},
		// Commands this server does not serve.
		BadCase{"command 0", bad(0, {}), Outcome::error_reply, EOPNOTSUPP},
		BadCase{"command 14", bad(14, {}), Outcome::error_reply, EOPNOTSUPP},
		BadCase{"command 0xffff", bad(0xFFFF, Bytes(8)), Outcome::error_reply, EOPNOTSUPP},
		BadCase{"region I/O descriptors", bad(cmd::device_get_region_io_fds, Bytes(16)), Outcome::error_reply,
			EOPNOTSUPP},
		BadCase{"setting interrupts",
			bad(cmd::device_set_irqs, Fields().u32(20).u32(0x21).u32(0).u32(0).u32(1).data),
			Outcome::error_reply, EOPNOTSUPP},
		BadCase{"a DMA read from the client", bad(cmd::dma_read, Bytes(16)), Outcome::error_reply, EOPNOTSUPP},
		BadCase{"several writes in one", bad(cmd::region_write_multi, Bytes(32)), Outcome::error_reply,
			EOPNOTSUPP},
		BadCase{"a device feature", bad(cmd::device_feature, Bytes(8)), Outcome::error_reply, EOPNOTSUPP},
		BadCase{"migration data", bad(cmd::mig_data_read, Bytes(8)), Outcome::error_reply, EOPNOTSUPP},
		BadCase{"an unknown command with no reply asked", bad(99, {}, vfio_user_no_reply), Outcome::nothing},
		// Out of order.
		BadCase{"a command before VERSION",
			bad(cmd::device_get_info, Fields().u32(16).u32(0).u32(0).u32(0).data), Outcome::error_reply,
			EINVAL, true},
		BadCase{"a second VERSION", bad(cmd::version, Fields().u16(0).u16(0).data), Outcome::error_reply,
			EINVAL},
		// Sizes and fields of the fixed requests.
		BadCase{"DMA_MAP short", bad(cmd::dma_map, Bytes(31)), Outcome::error_reply, EINVAL},
		BadCase{"DMA_MAP long", bad(cmd::dma_map, Bytes(33)), Outcome::error_reply, EINVAL},
		BadCase{"DMA_UNMAP short", bad(cmd::dma_unmap, Bytes(16)), Outcome::error_reply, EINVAL},
		BadCase{"device info short", info_of(cmd::device_get_info, 16, 0, 12), Outcome::error_reply, EINVAL},
		BadCase{"device info long", info_of(cmd::device_get_info, 16, 0, 20), Outcome::error_reply, EINVAL},
		BadCase{"device info with argsz under its reply", info_of(cmd::device_get_info, 15, 0, 16),
			Outcome::error_reply, EINVAL},
		BadCase{"region info of region 9", info_of(cmd::device_get_region_info, 32, 9, 32),
			Outcome::error_reply, EINVAL},
		BadCase{"region info of region 0xffffffff", info_of(cmd::device_get_region_info, 32, 0xFFFFFFFF, 32),
			Outcome::error_reply, EINVAL},
		BadCase{"region info with argsz under its reply", info_of(cmd::device_get_region_info, 16, 0, 32),
			Outcome::error_reply, EINVAL},
		BadCase{"region info short", info_of(cmd::device_get_region_info, 32, 0, 24), Outcome::error_reply,
			EINVAL},
		BadCase{"interrupt info of type 5", info_of(cmd::device_get_irq_info, 16, 5, 16), Outcome::error_reply,
			EINVAL},
		BadCase{"interrupt info with argsz under its reply", info_of(cmd::device_get_irq_info, 8, 0, 16),
			Outcome::error_reply, EINVAL},
		BadCase{"interrupt info short", info_of(cmd::device_get_irq_info, 16, 0, 12), Outcome::error_reply,
			EINVAL},
		BadCase{"a reset with a payload", bad(cmd::device_reset, Bytes(4)), Outcome::error_reply, EINVAL},
		// Region accesses.
		BadCase{"a read of a BAR that is not there", read_of(2, 0, 4), Outcome::error_reply, EINVAL},
		BadCase{"a read of the ROM", read_of(6, 0, 4), Outcome::error_reply, EINVAL},
		BadCase{"a read of the VGA region", read_of(8, 0, 4), Outcome::error_reply, EINVAL},
		BadCase{"a read of region 9", read_of(9, 0, 4), Outcome::error_reply, EINVAL},
		BadCase{"a read at the BAR's end", read_of(0, 64, 1), Outcome::error_reply, EINVAL},
		BadCase{"a read across the BAR's end", read_of(0, 62, 4), Outcome::error_reply, EINVAL},
		BadCase{"a read whose end wraps past 2^64", read_of(0, ~0ull - 1, 4), Outcome::error_reply, EINVAL},
		BadCase{"a read past 4 GiB of a BAR", read_of(1, 1ull << 32, 4), Outcome::error_reply, EINVAL},
		BadCase{"a BAR read of 3 bytes", read_of(0, 0, 3), Outcome::error_reply, EINVAL},
		BadCase{"a BAR read of 8 bytes", read_of(0, 0, 8), Outcome::error_reply, EINVAL},
		BadCase{"a BAR read of nothing", read_of(0, 0, 0), Outcome::error_reply, EINVAL},
		BadCase{"a configuration read of nothing", read_of(config, 0, 0), Outcome::error_reply, EINVAL},
		BadCase{"a configuration read of 257 bytes", read_of(config, 0, 257), Outcome::error_reply, EINVAL},
		BadCase{"a configuration read across its end", read_of(config, 255, 2), Outcome::error_reply, EINVAL},
		BadCase{"a read request short", bad(cmd::region_read, Bytes(12)), Outcome::error_reply, EINVAL},
		BadCase{"a read request with data", bad(cmd::region_read, Fields().u64(0).u32(0).u32(4).u32(0).data),
			Outcome::error_reply, EINVAL},
		BadCase{"a write with less data than its count", write_of(0, 0, 4, 2), Outcome::error_reply, EINVAL},
		BadCase{"a write with more data than its count", write_of(0, 0, 2, 4), Outcome::error_reply, EINVAL},
		BadCase{"a BAR write of 3 bytes", write_of(0, 0, 3, 3), Outcome::error_reply, EINVAL},
		BadCase{"a BAR write across its end", write_of(0, 63, 2, 2), Outcome::error_reply, EINVAL},
		BadCase{"a configuration write across its end", write_of(config, 0xFE, 4, 4), Outcome::error_reply,
			EINVAL},
		BadCase{"a write of a BAR that is not there", write_of(4, 0, 1, 1), Outcome::error_reply, EINVAL},
		BadCase{"a write request short", bad(cmd::region_write, Bytes(8)), Outcome::error_reply, EINVAL}),
	testing_support::ByName());

} // namespace
