// SPDX-License-Identifier: MIT OR GPL-2.0
// The board server's loop with clients that misbehave: a client that breaks
// the protocol or goes away in the middle of a message loses its own
// connection, the other bridge and the serial port go on being served, the
// server ends once every client has gone and says in its report what broke.
#include "sim/server/board_server.h"
#include "support/case_names.h"
#include "support/vfio_user_client.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using testing_support::Bytes;
using testing_support::Fields;
using testing_support::vfio_user_message;
namespace cmd = testing_support::vfio_user_command;

namespace {

// A connected client of a Unix socket, raw bytes in and out.
class Peer {
public:
	explicit Peer(const std::string &path)
	{
		fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
		if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
			throw std::runtime_error("connect " + path + ": " + std::strerror(errno));
	}
	~Peer() { close(); }
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;

	void send(const Bytes &b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
	// The reply's header, waiting up to 5 s for it: its flags, or -1 when
	// the server closed the connection instead.
	long reply_flags()
	{
		std::uint8_t header[16];
		std::size_t got = 0;
		timeval tv{5, 0};
		setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		while (got < sizeof header) {
			ssize_t n = recv(fd_, header + got, sizeof header - got, 0);
			if (n <= 0)
				return -1;
			got += static_cast<std::size_t>(n);
		}
		std::uint32_t size, flags;
		std::memcpy(&size, header + 4, 4);
		std::memcpy(&flags, header + 8, 4);
		std::vector<std::uint8_t> rest(size > 16 ? size - 16 : 0);
		for (std::size_t at = 0; at < rest.size();) {
			ssize_t n = recv(fd_, rest.data() + at, rest.size() - at, 0);
			if (n <= 0)
				return -1;
			at += static_cast<std::size_t>(n);
		}
		return flags;
	}
	// The server's end is gone: a read gives end of file.
	bool closed_by_server()
	{
		std::uint8_t b;
		timeval tv{5, 0};
		setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		return recv(fd_, &b, 1, 0) == 0;
	}
	void close()
	{
		if (fd_ >= 0)
			::close(fd_);
		fd_ = -1;
	}

private:
	int fd_ = -1;
};

Bytes version() { return vfio_user_message(cmd::version, Fields().u16(0).u16(0).data); }

struct BadClientCase {
	const char *name;
	Bytes sent; // to the I2C board's bridge, after VERSION
	enum class Then { error_reply, server_closes, nothing } then;
	bool reported; // the report names the broken message
};

void PrintTo(const BadClientCase &c, std::ostream *os) { *os << c.name; }

Bytes header(std::uint16_t command, std::uint32_t size)
{
	return Fields().u16(7).u16(command).u32(size).u32(0).u32(0).data;
}

class BadClient : public ::testing::TestWithParam<BadClientCase> {
protected:
	void SetUp() override
	{
		const std::string t =
			(std::filesystem::temp_directory_path() / "glent-board-server-test.XXXXXX").string();
		std::vector<char> name(t.begin(), t.end());
		name.push_back(0);
		ASSERT_NE(mkdtemp(name.data()), nullptr) << t;
		dir_ = name.data();
		options_.sm_socket = dir_ + "/sm";
		options_.pelna_socket = dir_ + "/pelna";
		options_.serial_socket = dir_ + "/com2";
		options_.report = dir_ + "/report";
		server_ = std::make_unique<sim::server::BoardServer>(options_);
		thread_ = std::thread([this] {
			status_ = server_->run();
			done_ = true;
		});
		for (const std::string *p : {&options_.sm_socket, &options_.pelna_socket, &options_.serial_socket})
			for (int i = 0; i < 500 && !socket_at(*p); ++i)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	void TearDown() override
	{
		end_server();
		std::remove(options_.report.c_str());
		rmdir(dir_.c_str());
	}
	// Waits up to 10 s for the server to end by itself; else stops it as
	// SIGTERM does, and the test fails.
	void end_server()
	{
		if (!thread_.joinable())
			return;
		for (int i = 0; i < 1000 && !done_; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (!done_) {
			ADD_FAILURE() << "the server did not end when every client had gone";
			pthread_kill(thread_.native_handle(), SIGTERM);
		}
		thread_.join();
	}
	static bool socket_at(const std::string &path)
	{
		struct stat st;
		return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
	}
	std::string report()
	{
		std::ifstream in(options_.report);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	std::string dir_;
	sim::server::Options options_;
	std::unique_ptr<sim::server::BoardServer> server_;
	std::thread thread_;
	std::atomic<bool> done_{false};
	int status_ = -1;
};

TEST_P(BadClient, LosesItsOwnConnectionWhileTheRestIsServed)
{
	const BadClientCase &c = GetParam();
	Peer serial(options_.serial_socket);
	Peer pelna(options_.pelna_socket);
	Peer sm(options_.sm_socket);
	sm.send(version());
	ASSERT_EQ(sm.reply_flags(), testing_support::vfio_user_reply);
	if (!c.sent.empty())
		sm.send(c.sent);
	using Then = BadClientCase::Then;
	if (c.then == Then::server_closes)
		EXPECT_TRUE(sm.closed_by_server());
	if (c.then == Then::error_reply)
		EXPECT_EQ(sm.reply_flags(), testing_support::vfio_user_reply | testing_support::vfio_user_error);
	sm.close();

	// The other bridge answers as before.
	pelna.send(version());
	EXPECT_EQ(pelna.reply_flags(), testing_support::vfio_user_reply);
	pelna.close();
	serial.close();
	end_server();

	EXPECT_EQ(status_, 0);
	const std::string r = report();
	EXPECT_NE(r.find("sm transactions=0"), std::string::npos) << r;
	EXPECT_NE(r.find("pelna commands=0"), std::string::npos) << r;
	EXPECT_EQ(r.find("error sm: a message broke the protocol") != std::string::npos, c.reported) << r;
	EXPECT_EQ(r.find("error pelna"), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(
	Messages, BadClient,
	::testing::Values(BadClientCase{"a_header_shorter_than_a_header", header(cmd::region_read, 8),
					BadClientCase::Then::server_closes, true},
			  BadClientCase{"a_reply_where_a_command_goes",
					vfio_user_message(cmd::region_read, {}, 3, testing_support::vfio_user_reply),
					BadClientCase::Then::server_closes, true},
			  BadClientCase{"a_size_past_any_message", header(cmd::region_read, 0x7FFFFFFF),
					BadClientCase::Then::error_reply, false},
			  BadClientCase{"gone_in_the_middle_of_a_header", Bytes{1, 0, 9, 0, 40},
					BadClientCase::Then::nothing, false},
			  BadClientCase{"gone_in_the_middle_of_a_payload", header(cmd::region_read, 40),
					BadClientCase::Then::nothing, false},
			  BadClientCase{"gone_without_a_word", {}, BadClientCase::Then::nothing, false}),
	testing_support::ByName());

// A line of a bridge's test register that tells the controller what to
// answer: the bytes as glentctl writes them, and what each board's
// controller can answer.
struct AnswerLineCase {
	const char *name;
	const char *board;
	const char *line;
	bool ok;
	const char *reply; // when refused
};

void PrintTo(const AnswerLineCase &c, std::ostream *os) { *os << c.name; }

class AnswerLine : public ::testing::TestWithParam<AnswerLineCase> {};

TEST_P(AnswerLine, IsTakenOrRefusedWithTheReason)
{
	const AnswerLineCase &c = GetParam();
	sim::server::Options o;
	o.sm_socket = "unused-sm";
	o.pelna_socket = "unused-pelna";
	sim::server::BoardServer server(o);
	std::string reply;
	EXPECT_EQ(server.command(c.board, c.line, reply), c.ok) << reply;
	EXPECT_EQ(reply, c.reply);
}

INSTANTIATE_TEST_SUITE_P(
	Lines, AnswerLine,
	::testing::Values(AnswerLineCase{"i2c_every_read", "sm", "answer with 11 22 33 44", true, ""},
			  AnswerLineCase{"i2c_after_a_write", "sm", "answer 01 02 with 11 22 33 44", true, ""},
			  AnswerLineCase{"i2c_three_bytes", "sm", "answer 01 with 11 22 33", false,
					 "the I2C controller's answer is 4 bytes"},
			  AnswerLineCase{"i2c_no_answer", "sm", "answer 01", false,
					 "the I2C controller's answer is 4 bytes"},
			  AnswerLineCase{"i2c_not_hex", "sm", "answer 01 with zz 22 33 44", false,
					 "answer takes: HEX... [with HEX...]"},
			  AnswerLineCase{"uart_with_a_frame", "pelna", "answer c1 02 with a5 01 00 5a", true, ""},
			  AnswerLineCase{"uart_with_the_echo_frame", "pelna", "answer c1 02", true, ""},
			  AnswerLineCase{"uart_no_command", "pelna", "answer with a5 01 00 5a", false,
					 "a command has one byte at least"},
			  AnswerLineCase{"uart_half_a_byte", "pelna", "answer 1 with a5", false,
					 "answer takes: HEX... [with HEX...]"},
			  AnswerLineCase{"uart_not_hex_after_with", "pelna", "answer c1 with a5 0g", false,
					 "answer takes: HEX... [with HEX...]"}),
	testing_support::ByName());

} // namespace
