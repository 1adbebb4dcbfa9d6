// SPDX-License-Identifier: MIT OR GPL-2.0
// The vfio-user server against a client on a socket pair: the stream
// of messages (cut anywhere, back to back, given up, a client that reads none
// of its replies), a client that goes and one that comes back to the device
// as it left it, and the listening socket.
#include "support/case_names.h"
#include "support/vfio_user_fixture.h"

#include <gmock/gmock.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace cmd = testing_support::vfio_user_command;
using testing_support::access;
using testing_support::bridge;
using testing_support::bridge_bars;
using testing_support::Bytes;
using testing_support::config_region;
using testing_support::Fields;
using testing_support::gpiobase;
using testing_support::RecordingFunction;
using testing_support::vfio_user_message;
using testing_support::vfio_user_no_reply;
using testing_support::vfio_user_reply;
using testing_support::VfioUser;
using testing_support::VfioUserMessage;
using testing_support::window;
using vfio_user::Server;
using Status = vfio_user::Server::Status;

// --- the stream -------------------------------------------------------------------------

// Wherever a message is cut, the first part is kept and nothing is
// answered until the rest has come; then it is answered once.
TEST_F(VfioUser, AMessageCutAnywhereIsAnsweredOnceWhenWhole)
{
	negotiate();
	const Bytes m = vfio_user_message(cmd::region_write, access(0, 8, 2, le(0x4321, 2)), 0x42);
	for (std::size_t cut = 1; cut < m.size(); ++cut) {
		device.accesses.clear();
		client.send(Bytes(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(cut)));
		ASSERT_EQ(pump(), Status::ok);
		EXPECT_TRUE(client.receive().empty()) << "cut at " << cut;
		EXPECT_TRUE(device.accesses.empty()) << "cut at " << cut;
		client.send(Bytes(m.begin() + static_cast<std::ptrdiff_t>(cut), m.end()));
		ASSERT_EQ(pump(), Status::ok);
		std::vector<VfioUserMessage> r = client.receive();
		ASSERT_EQ(r.size(), 1u) << "cut at " << cut;
		EXPECT_EQ(r[0].id, 0x42);
		EXPECT_THAT(device.accesses, ::testing::ElementsAre(RecordingFunction::Access{'w', 0, 8, 2, 0x4321}));
	}
}

// Half a message and then silence: the server returns at once, every time
// it is called, and the client's going away afterwards is seen.
TEST_F(VfioUser, HalfAMessageThenSilenceCostsNoWait)
{
	negotiate();
	const Bytes m = vfio_user_message(cmd::device_get_info, Fields().u32(16).u32(0).u32(0).u32(0).data);
	client.send(Bytes(m.begin(), m.begin() + 10));
	EXPECT_EQ(server->on_readable(), Status::ok);
	EXPECT_EQ(server->on_readable(), Status::ok) << "nothing more to read: no wait for it";
	EXPECT_TRUE(client.receive().empty());
	client.close();
	EXPECT_EQ(server->on_readable(), Status::closed);
}

// Messages sent back to back are answered in their order; one that asks for
// no reply is done all the same, before the next.
TEST_F(VfioUser, MessagesBackToBackAreAnsweredInOrder)
{
	negotiate();
	Bytes stream = vfio_user_message(cmd::region_write, access(0, 0, 1, {0x01}), 1);
	const Bytes quiet = vfio_user_message(cmd::region_write, access(0, 0, 1, {0x02}), 2, vfio_user_no_reply);
	const Bytes last = vfio_user_message(cmd::region_read, access(0, 0, 1), 3);
	stream.insert(stream.end(), quiet.begin(), quiet.end());
	stream.insert(stream.end(), last.begin(), last.end());
	std::vector<VfioUserMessage> r = exchange(stream);
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].id, 1);
	EXPECT_EQ(r[1].id, 3);
	ASSERT_EQ(r[1].payload.size(), 17u);
	EXPECT_EQ(r[1].payload[16], 0x02) << "the quiet write came first";
}

// The bytes of a message that cannot be answered stay where they are: the
// server says so again, and answers nothing twice.
TEST_F(VfioUser, AConnectionGivenUpStaysGivenUp)
{
	negotiate();
	Bytes stream = vfio_user_message(cmd::region_write, access(0, 0, 1, {0x01}));
	const Bytes reply = vfio_user_message(cmd::device_get_info, Bytes(16), 2, vfio_user_reply);
	stream.insert(stream.end(), reply.begin(), reply.end());
	client.send(stream);
	EXPECT_EQ(server->on_readable(), Status::protocol_error);
	EXPECT_EQ(client.receive().size(), 1u);
	client.send(vfio_user_message(cmd::region_write, access(0, 0, 1, {0x02})));
	EXPECT_EQ(server->on_readable(), Status::protocol_error);
	EXPECT_TRUE(client.receive().empty());
	EXPECT_EQ(device.accesses.size(), 1u);
}

TEST_F(VfioUser, AClientThatGoesAwayIsClosed)
{
	negotiate();
	client.close();
	EXPECT_EQ(server->on_readable(), Status::closed);
}

// A client that sends and never reads its replies: they wait in the
// connection's queue, the server never waits for room, and once the queue
// is full it reads no more of the client's messages (they wait in the
// client's socket).  When the client reads at last, every reply comes, in
// order.
TEST_F(VfioUser, AClientThatTakesNoReplyStallsItselfAndGetsEveryReplyWhenItReads)
{
	negotiate();
	const int small = 4096;
	ASSERT_EQ(::setsockopt(server->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
	ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
	std::uint16_t sent = 0;
	Bytes unsent;
	for (int i = 0; i < 100000 && (server->events() & POLLIN); ++i) {
		if (unsent.empty())
			unsent = vfio_user_message(cmd::region_read, access(config_region, 0, 256), sent++);
		unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(client.send(unsent, false)));
		ASSERT_EQ(server->on_readable(), Status::ok);
	}
	ASSERT_FALSE(server->events() & POLLIN) << "the queue never filled";
	EXPECT_TRUE(server->events() & POLLOUT);
	const std::size_t reads = device.config_asks.size();
	EXPECT_EQ(server->on_readable(), Status::ok) << "no wait";
	EXPECT_EQ(device.config_asks.size(), reads) << "a message read while the queue is full";

	std::vector<VfioUserMessage> got;
	for (int i = 0; i < 100000 && got.size() < sent; ++i) {
		if (!unsent.empty())
			unsent.erase(unsent.begin(),
				     unsent.begin() + static_cast<std::ptrdiff_t>(client.send(unsent, false)));
		if (server->events() & POLLOUT)
			ASSERT_EQ(server->on_writable(), Status::ok);
		if (server->events() & POLLIN)
			ASSERT_EQ(server->on_readable(), Status::ok);
		std::vector<VfioUserMessage> r = client.receive();
		got.insert(got.end(), r.begin(), r.end());
	}
	ASSERT_EQ(got.size(), sent);
	for (std::uint16_t i = 0; i < sent; ++i) {
		EXPECT_EQ(got[i].id, i);
		EXPECT_EQ(got[i].payload.size(), 16u + 256) << i;
	}
	EXPECT_EQ(server->events(), POLLIN) << "nothing left to send";
}

// --- a client that goes and one that comes ---------------------------------------------

// What belonged to the client goes with it (its VERSION, its DMA windows, a
// message half sent); the device stays as it left it: the configuration
// header with its BAR where the firmware put it, the function's state, and
// no reset.
TEST_F(VfioUser, AClientThatComesBackFindsTheDeviceAsItLeftIt)
{
	negotiate();
	ok_call(cmd::dma_map, Fields().u32(32).u32(3).u64(0).u64(window).u64(window).data);
	set_cfg(0x10, 4, 0x0000C040);
	set_cfg(0x04, 2, 0x0001);
	write(0, 0x0C, 4, 0x12345678);
	client.send(Bytes{1, 0, 9, 0}); // the start of a header
	ASSERT_EQ(pump(), Status::ok);
	client.close();
	EXPECT_EQ(server->on_readable(), Status::closed);
	server->disconnect();
	EXPECT_FALSE(server->connected());
	EXPECT_EQ(server->events(), 0);

	client.renew();
	server->connect(client.server_end());
	EXPECT_EQ(call(cmd::device_get_info, Fields().u32(16).u32(0).u32(0).u32(0).data).error,
		  static_cast<std::uint32_t>(EINVAL))
		<< "a new client starts with VERSION";
	negotiate();
	EXPECT_EQ(cfg(0x10), 0x0000C041u);
	EXPECT_EQ(cfg(0x04, 2), 0x0001u);
	EXPECT_EQ(cfg(gpiobase), 0x0000C041u);
	EXPECT_EQ(read(0, 0x0C, 4), 0x12345678u);
	EXPECT_EQ(device.resets, 0);
	EXPECT_FALSE(call(cmd::dma_map, Fields().u32(32).u32(3).u64(0).u64(window).u64(window).data).failed())
		<< "the old client's window went with it";
}

// --- the listening socket ------------------------------------------------------------

class ListeningSocket : public ::testing::Test {
protected:
	std::filesystem::path dir;

	void SetUp() override
	{
		std::string t = (std::filesystem::temp_directory_path() / "vfio-user-test-XXXXXX").string();
		ASSERT_NE(::mkdtemp(t.data()), nullptr);
		dir = t;
	}
	void TearDown() override { std::filesystem::remove_all(dir); }

	static int connect_to(const std::filesystem::path &path)
	{
		const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
		if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
			::close(fd);
			return -1;
		}
		return fd;
	}
};

// The socket a server left behind is replaced, and a client that connects
// is accepted and served.
TEST_F(ListeningSocket, ReplacesAnOldSocketAndAcceptsAClient)
{
	const auto path = dir / "board.sock";
	const int old = vfio_user::listen_unix(path);
	ASSERT_GE(old, 0) << std::strerror(errno);
	::close(old);
	const int listening = vfio_user::listen_unix(path);
	ASSERT_GE(listening, 0) << std::strerror(errno);
	const int fd = connect_to(path);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	const int accepted = vfio_user::accept_client(listening);
	ASSERT_GE(accepted, 0) << std::strerror(errno);
	RecordingFunction device;
	Server server(accepted, bridge, bridge_bars, device);
	const Bytes m = vfio_user_message(cmd::version, Fields().u16(0).u16(0).data);
	ASSERT_EQ(::write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
	EXPECT_EQ(server.on_readable(), Status::ok);
	std::uint8_t reply[64];
	EXPECT_EQ(::read(fd, reply, sizeof reply), 20);
	::close(fd);
	::close(listening);
}

// A socket that a server still listens on is left to it: the second server
// is refused with EADDRINUSE, and the first one's clients still reach it.
TEST_F(ListeningSocket, RefusesAPathAServerStillListensOn)
{
	const auto path = dir / "board.sock";
	const int first = vfio_user::listen_unix(path);
	ASSERT_GE(first, 0) << std::strerror(errno);
	errno = 0;
	EXPECT_EQ(vfio_user::listen_unix(path), -1);
	EXPECT_EQ(errno, EADDRINUSE) << std::strerror(errno);
	// The try left a connection in the first one's backlog; a client after
	// it is accepted all the same.
	const int probe = vfio_user::accept_client(first);
	EXPECT_GE(probe, 0);
	::close(probe);
	const int fd = connect_to(path);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	const int accepted = vfio_user::accept_client(first);
	EXPECT_GE(accepted, 0) << std::strerror(errno);
	for (int f : {fd, accepted, first})
		::close(f);
}

struct ModeCase {
	const char *name;
	mode_t umask;
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class SocketMode : public ListeningSocket, public ::testing::WithParamInterface<ModeCase> {};

// Only the owner may connect, whatever the umask of whoever started the
// server; the umask is as it was afterwards.
TEST_P(SocketMode, IsTheOwnersAloneWhateverTheUmask)
{
	const mode_t was = ::umask(GetParam().umask);
	const int fd = vfio_user::listen_unix(dir / "board.sock");
	const mode_t after = ::umask(was);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	struct stat st {};
	ASSERT_EQ(::stat((dir / "board.sock").c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0700u);
	EXPECT_EQ(after, GetParam().umask);
	::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Umasks, SocketMode,
			 ::testing::Values(ModeCase{"umask 000", 0}, ModeCase{"umask 022", 022},
					   ModeCase{"umask 077", 077}),
			 testing_support::ByName());

struct RefusedCase {
	const char *name;
	std::string file; // under the test's directory
	bool make_file;   // a regular file there first
	int error;
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class ListenRefused : public ListeningSocket, public ::testing::WithParamInterface<RefusedCase> {};

// What is not an old socket is left as it was, and the call says why it failed.
TEST_P(ListenRefused, LeavesThePathAloneAndSaysWhy)
{
	const RefusedCase &c = GetParam();
	const auto path = dir / c.file;
	if (c.make_file)
		std::ofstream(path) << "keep me\n";
	errno = 0;
	EXPECT_EQ(vfio_user::listen_unix(path), -1);
	EXPECT_EQ(errno, c.error) << std::strerror(errno);
	if (c.make_file) {
		std::ifstream in(path);
		std::string line;
		std::getline(in, line);
		EXPECT_EQ(line, "keep me");
	}
}

INSTANTIATE_TEST_SUITE_P(Paths, ListenRefused,
			 ::testing::Values(RefusedCase{"a regular file", "board.sock", true, EEXIST},
					   RefusedCase{"a path longer than a socket address takes",
						       std::string(120, 's'), false, ENAMETOOLONG},
					   RefusedCase{"a directory that is not there", "none/board.sock", false,
						       ENOENT}),
			 testing_support::ByName());

} // namespace
