// SPDX-License-Identifier: MIT OR GPL-2.0
// The board server over its Unix sockets: its options checked before any
// socket exists, a second server refused, one client at a time on each
// socket, a client that comes back finding the board as it left it, a
// reset bringing the bridge back to power-on, a client that reads no
// replies holding up nobody else, and clients that misbehave: one that
// breaks the protocol or goes away in the middle of a message loses its own
// connection, the other bridge and the serial port go on being served, the
// server ends (--once) when every client has gone and says in its report
// what broke.
#include "sim/boards/board_table.h"
#include "sim/server/board_server.h"
#include "sim/server/serial_end.h"
#include "sim/server/served_faults.h"
#include "sim/vfio_user/vfio_user.h"
#include "support/case_names.h"
#include "support/vfio_user_client.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

using testing_support::Bytes;
using testing_support::Fields;
using testing_support::vfio_user_message;
using testing_support::VfioUserMessage;
namespace cmd = testing_support::vfio_user_command;

namespace {

// A connected client of a Unix socket, raw bytes in and out.
class Peer {
public:
	// A connection the test accepted: the server connected to it.
	explicit Peer(int fd) : fd_(fd) {}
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

	void send(const Bytes &b)
	{
		ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())) << std::strerror(errno);
	}
	// As much of b as the socket takes without waiting: the bytes sent.
	std::size_t send_some(const Bytes &b)
	{
		const ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
		return n > 0 ? static_cast<std::size_t>(n) : 0;
	}
	// The next reply, waiting up to 5 s for it; nothing when the server
	// closed the connection instead.
	std::optional<VfioUserMessage> reply()
	{
		std::uint8_t header[16];
		if (!receive(header, sizeof header))
			return std::nullopt;
		VfioUserMessage m;
		std::memcpy(&m.id, header, 2);
		std::memcpy(&m.command, header + 2, 2);
		std::memcpy(&m.size, header + 4, 4);
		std::memcpy(&m.flags, header + 8, 4);
		std::memcpy(&m.error, header + 12, 4);
		m.payload.resize(m.size > 16 ? m.size - 16 : 0);
		if (!receive(m.payload.data(), m.payload.size()))
			return std::nullopt;
		return m;
	}
	// The reply's flags, or -1 when the server closed the connection instead.
	long reply_flags()
	{
		std::optional<VfioUserMessage> m = reply();
		return m ? static_cast<long>(m->flags) : -1;
	}
	// One command and its reply.
	std::optional<VfioUserMessage> call(std::uint16_t command, const Bytes &payload)
	{
		send(vfio_user_message(command, payload, ++id_));
		return reply();
	}
	// A register of configuration space, or of BAR 0, through the bridge;
	// a failed access reads as all ones (and fails the test).
	std::uint32_t read(std::uint32_t region, std::uint32_t offset, std::uint32_t width = 4)
	{
		std::optional<VfioUserMessage> r =
			call(cmd::region_read, Fields().u64(offset).u32(region).u32(width).data);
		std::uint32_t v = ~0u;
		EXPECT_TRUE(r && !r->failed() && r->payload.size() == 16 + width) << "read of " << offset;
		if (r && r->payload.size() == 16 + width)
			std::memcpy(&v, r->payload.data() + 16, width);
		return width == 4 ? v : v & ((1u << (8 * width)) - 1);
	}
	void write(std::uint32_t region, std::uint32_t offset, std::uint32_t value)
	{
		std::optional<VfioUserMessage> r =
			call(cmd::region_write, Fields().u64(offset).u32(region).u32(4).u32(value).data);
		EXPECT_TRUE(r && !r->failed()) << "write of " << offset;
	}
	void negotiate()
	{
		ASSERT_EQ(call(cmd::version, Fields().u16(0).u16(0).data).value_or(VfioUserMessage{}).flags,
			  testing_support::vfio_user_reply);
	}
	void set_receive_buffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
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
	bool receive(std::uint8_t *into, std::size_t n)
	{
		timeval tv{5, 0};
		setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		for (std::size_t at = 0; at < n;) {
			ssize_t got = recv(fd_, into + at, n - at, 0);
			if (got <= 0)
				return false;
			at += static_cast<std::size_t>(got);
		}
		return true;
	}

	int fd_ = -1;
	std::uint16_t id_ = 0;
};

constexpr std::uint32_t config_region = 7;
// The bridge's registers: BAR 0 in configuration space, the ICH9R's GPIOBASE,
// and in the GPIO block GPIO_USE_SEL, GP_IO_SEL and GP_LVL of GPIO 0-31.
constexpr std::uint32_t bar0 = 0x10, ich_gpiobase = 0x48;
constexpr std::uint32_t use_sel = 0x00, io_sel = 0x04, gp_lvl = 0x0C;
// The I2C board's lines on GPIO 2 (SCL), 3 (SDA) and 4 (the controller's
// reset), GPIO inputs as the firmware leaves them.
constexpr std::uint32_t i2c_lines = 0x1C, i2c_reset = 0x10;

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

// A board server of both boards on sockets of a directory of its own, run
// on a thread of its own.
class RunningServer : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir_ = fresh_directory();
		options_.sm_socket = dir_ + "/sm";
		options_.pelna_socket = dir_ + "/pelna";
		options_.serial_socket = dir_ + "/com2";
		options_.report = dir_ + "/report";
	}
	void TearDown() override
	{
		if (thread_.joinable())
			stop();
		if (serial_listen_ >= 0)
			close(serial_listen_);
		std::filesystem::remove_all(dir_);
	}
	static std::string fresh_directory()
	{
		const std::string t =
			(std::filesystem::temp_directory_path() / "glent-board-server-test.XXXXXX").string();
		std::vector<char> name(t.begin(), t.end());
		name.push_back(0);
		EXPECT_NE(mkdtemp(name.data()), nullptr) << t;
		return name.data();
	}
	// The server on a thread of its own, once qemu's serial socket (the
	// test's) is there for it to connect to; then its own sockets.
	void start()
	{
		serial_listen_ = vfio_user::listen_unix(options_.serial_socket);
		ASSERT_GE(serial_listen_, 0) << std::strerror(errno);
		server_ = std::make_unique<sim::server::BoardServer>(options_);
		thread_ = std::thread([this] {
			status_ = server_->run();
			done_ = true;
		});
		for (const std::string *p : {&options_.sm_socket, &options_.pelna_socket})
			for (int i = 0; i < 500 && !socket_at(*p); ++i)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	// The server's connection to the serial socket, waiting up to 5 s for it.
	int accept_serial()
	{
		pollfd p{serial_listen_, POLLIN, 0};
		EXPECT_EQ(poll(&p, 1, 5000), 1) << "the server did not connect to the serial socket";
		return accept4(serial_listen_, nullptr, nullptr, SOCK_CLOEXEC);
	}
	// Waits up to 10 s for the server to end by itself; else stops it as
	// SIGTERM does, and the test fails.
	void end_server()
	{
		if (!thread_.joinable())
			return;
		for (int i = 0; i < 1000 && !done_; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (!done_)
			ADD_FAILURE() << "the server did not end when every client had gone";
		stop();
	}
	// SIGTERM, as a user ends it.
	void stop()
	{
		if (!done_)
			pthread_kill(thread_.native_handle(), SIGTERM);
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
	int serial_listen_ = -1; // qemu's end of the serial port
};

class BadClient : public RunningServer, public ::testing::WithParamInterface<BadClientCase> {
protected:
	void SetUp() override
	{
		RunningServer::SetUp();
		options_.once = true;
		start();
	}
};

TEST_P(BadClient, LosesItsOwnConnectionWhileTheRestIsServed)
{
	const BadClientCase &c = GetParam();
	Peer serial(accept_serial());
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

// --- the options, checked before any socket exists ---------------------------------

struct OptionsCase {
	const char *name;
	std::function<void(sim::server::Options &, const std::string &dir)> set;
	std::vector<const char *> said; // what the reason says, each a part of it
};

void PrintTo(const OptionsCase &c, std::ostream *os) { *os << c.name; }

class BadOptions : public RunningServer, public ::testing::WithParamInterface<OptionsCase> {};

// Each is refused with its reason and status 2 before any socket is bound,
// so that nothing is left at a path for qemu to find and be refused by.
TEST_P(BadOptions, AreRefusedWithTheReasonBeforeAnySocketExists)
{
	const OptionsCase &c = GetParam();
	c.set(options_, dir_);
	sim::server::BoardServer server(options_);
	const std::string reason = server.check();
	for (const char *part : c.said)
		EXPECT_NE(reason.find(part), std::string::npos) << "\"" << part << "\" in: " << reason;
	EXPECT_EQ(server.run(), 2);
	for (const auto &entry : std::filesystem::directory_iterator(dir_))
		ADD_FAILURE() << entry.path() << " left behind";
}

const char *const sm_served = "served, it shows: absent, nack-at-byte[:K], held-in-reset, sda-held-low[:K], "
			      "stuck-in-read-byte:BITS, stuck-again:BITS, scl-low-timeout[:MS], config-read-fails";
const char *const pelna_served = "the faults it shows: silent, first-byte-late[:MS], byte-late:POS[:MS], "
				 "byte-missing:POS, extra-byte[:HH], ignore-flow-control, babble, break:POS, no-uart "
				 "(qemu started without COM2), config-read-fails";

void sm_alone(sim::server::Options &o)
{
	o.pelna_socket.clear();
	o.serial_socket.clear();
}

INSTANTIATE_TEST_SUITE_P(
	Options, BadOptions,
	::testing::Values(
		OptionsCase{"nothing to serve",
			    [](sim::server::Options &o, const std::string &) {
				    sm_alone(o);
				    o.sm_socket.clear();
			    },
			    {"nothing to serve"}},
		OptionsCase{"a fault the I2C board has not",
			    [](sim::server::Options &o, const std::string &) {
				    sm_alone(o);
				    o.faults = {"silent"};
			    },
			    {"--fault silent: the I2C board has no fault 'silent'", sm_served}},
		OptionsCase{"a parity error on the UART board",
			    [](sim::server::Options &o, const std::string &) { o.faults = {"parity-error:1"}; },
			    {"--fault parity-error:1: the UART board served to qemu cannot show parity-error: qemu's "
			     "16550 takes the controller's bytes from a socket",
			     pelna_served}},
		OptionsCase{"a framing error",
			    [](sim::server::Options &o, const std::string &) { o.faults = {"framing-error:0"}; },
			    {"cannot show framing-error", "no stop bit"}},
		OptionsCase{"the wrong line format",
			    [](sim::server::Options &o, const std::string &) { o.faults = {"wrong-format"}; },
			    {"cannot show wrong-format"}},
		OptionsCase{"a fault without its argument",
			    [](sim::server::Options &o, const std::string &) { o.faults = {"byte-missing"}; },
			    {"--fault byte-missing: expected byte-missing:POS"}},
		OptionsCase{"no UART and a serial port",
			    [](sim::server::Options &o, const std::string &) { o.faults = {"no-uart"}; },
			    {"--fault no-uart: the UART board has no UART", "leave --serial out"}},
		OptionsCase{"the UART board without its serial port",
			    [](sim::server::Options &o, const std::string &) { o.serial_socket.clear(); },
			    {"the UART board's controller needs --serial"}},
		OptionsCase{"one socket for two",
			    [](sim::server::Options &o, const std::string &) { o.serial_socket = o.pelna_socket; },
			    {"--serial", "the same socket as --pelna"}},
		OptionsCase{"a path too long for a socket",
			    [](sim::server::Options &o, const std::string &dir) {
				    o.sm_socket = dir + "/" + std::string(110, 's');
			    },
			    {"--sm", "longer than the 107 bytes"}},
		OptionsCase{
			"a socket in a directory that is not there",
			[](sim::server::Options &o, const std::string &dir) { o.pelna_socket = dir + "/none/pelna"; },
			{"--pelna", "no directory"}},
		OptionsCase{"a report in a directory that is not there",
			    [](sim::server::Options &o, const std::string &dir) { o.report = dir + "/none/report"; },
			    {"--report", "no directory"}},
		OptionsCase{"a trace in a directory that is not there",
			    [](sim::server::Options &o, const std::string &dir) { o.vcd = dir + "/none/board.vcd"; },
			    {"--vcd", "no directory"}}),
	testing_support::ByName());

// The faults a served board shows, and the machine's: no UART is the UART
// board without a serial port to serve.
TEST_F(RunningServer, TakesTheFaultsTheServedBoardsShow)
{
	for (const char *f : {"silent", "byte-late:3:20", "babble", "config-read-fails", "absent", "nack-at-byte:2"}) {
		options_.faults = {f};
		EXPECT_EQ(sim::server::BoardServer(options_).check(), "") << f;
	}
	options_.faults = {"no-uart"};
	options_.serial_socket.clear();
	EXPECT_EQ(sim::server::BoardServer(options_).check(), "");
}

// A line of the test register that sets a fault: the same table decides.
struct FaultLineCase {
	const char *name;
	const char *board;
	const char *line;
	bool ok;
	const char *said; // a part of the reply
};

void PrintTo(const FaultLineCase &c, std::ostream *os) { *os << c.name; }

class FaultLine : public ::testing::TestWithParam<FaultLineCase> {};

TEST_P(FaultLine, IsSetOrRefusedByWhatTheServedBoardShows)
{
	const FaultLineCase &c = GetParam();
	sim::server::Options o;
	o.sm_socket = "unused-sm";
	o.pelna_socket = "unused-pelna";
	o.serial_socket = "unused-com2";
	sim::server::BoardServer server(o);
	std::string reply;
	EXPECT_EQ(server.command(c.board, c.line, reply), c.ok) << reply;
	EXPECT_NE(reply.find(c.said), std::string::npos) << reply;
}

INSTANTIATE_TEST_SUITE_P(
	Lines, FaultLine,
	::testing::Values(FaultLineCase{"uart_silent", "pelna", "fault silent", true, ""},
			  FaultLineCase{"uart_none", "pelna", "fault none", true, ""},
			  FaultLineCase{"uart_parity_error", "pelna", "fault parity-error:2", false,
					"cannot show parity-error: qemu's 16550"},
			  FaultLineCase{"uart_no_uart", "pelna", "fault no-uart", false,
					"no-uart is a fault of the machine (qemu started without COM2)"},
			  FaultLineCase{"i2c_nack", "sm", "fault nack-at-byte:1", true, ""},
			  FaultLineCase{"i2c_silent", "sm", "fault silent", false, "no fault 'silent'"}),
	testing_support::ByName());

// --- sockets and clients ---------------------------------------------------------------

// A second server on the same paths does not take the sockets over: it ends
// with status 1, and the first one's sockets are still there and served.
TEST_F(RunningServer, ASecondServerOnTheSamePathsIsRefusedAndTheFirstServesOn)
{
	start();
	sim::server::Options second = options_;
	second.report = dir_ + "/second-report";
	EXPECT_EQ(sim::server::BoardServer(second).run(), 1);
	for (const std::string *p : {&options_.sm_socket, &options_.pelna_socket})
		EXPECT_TRUE(socket_at(*p)) << *p;
	Peer sm(options_.sm_socket);
	sm.negotiate();
	stop();
	EXPECT_EQ(status_, 0);
}

// One client at a time: another one on the same socket is closed at once,
// and the first is served on.
TEST_F(RunningServer, ASecondClientIsTurnedAwayWhileOneIsServed)
{
	start();
	Peer first(options_.sm_socket);
	first.negotiate();
	Peer second(options_.sm_socket);
	EXPECT_TRUE(second.closed_by_server());
	EXPECT_EQ(first.read(config_region, 0), 0x29168086u);
}

// Without --once the server serves on after its client has gone, until a
// signal: a client that comes back starts with VERSION and finds the board
// as the last one left it, BAR 0 where it was put and the GPIO lines as
// they were driven, with no reset.
TEST_F(RunningServer, AClientThatComesBackFindsTheBoardAsItLeftIt)
{
	start();
	{
		Peer sm(options_.sm_socket);
		sm.negotiate();
		sm.write(config_region, bar0, 0xC040);
		// The controller's reset line driven low: an output at 0.
		sm.write(0, io_sel, sm.read(0, io_sel) & ~i2c_reset);
		sm.write(0, gp_lvl, sm.read(0, gp_lvl) & ~i2c_reset);
	}
	Peer sm(options_.sm_socket);
	sm.negotiate();
	EXPECT_EQ(sm.read(config_region, bar0), 0xC041u);
	EXPECT_EQ(sm.read(config_region, ich_gpiobase), 0xC041u);
	EXPECT_EQ(sm.read(0, io_sel) & i2c_lines, i2c_lines & ~i2c_reset);
	EXPECT_EQ(sm.read(0, gp_lvl) & i2c_reset, 0u);
	sm.close();
	stop();
	EXPECT_EQ(status_, 0);
	const std::string r = report();
	EXPECT_NE(r.find(" gpio_accesses=6 device_resets=0"), std::string::npos) << r;
	EXPECT_NE(r.find("sm transactions=0 unfinished=0 nacked=0 bytes=0 violations=0 resets=1 reset_ms=0.000 "),
		  std::string::npos)
		<< "the controller still held in reset, its pulse not ended: " << r;
}

// DEVICE_RESET, as qemu sends it at its machine's reset: BAR 0 unplaced and
// GPIOBASE with it, the GPIO block's registers as at power-on (the reset
// line let go, which ends the controller's reset pulse), and once the
// firmware places BAR 0 again, GPIOBASE follows it.
TEST_F(RunningServer, DeviceResetBringsTheBridgeAndItsGpioBlockBackToPowerOn)
{
	start();
	Peer sm(options_.sm_socket);
	sm.negotiate();
	sm.write(config_region, bar0, 0xC040);
	EXPECT_EQ(sm.read(config_region, ich_gpiobase), 0xC041u);
	const std::uint32_t power_on[] = {sm.read(0, use_sel), sm.read(0, io_sel), sm.read(0, gp_lvl)};
	EXPECT_EQ(power_on[0] & i2c_lines, i2c_lines);
	sm.write(0, io_sel, power_on[1] & ~i2c_reset);
	sm.write(0, gp_lvl, power_on[2] & ~i2c_reset);

	std::optional<VfioUserMessage> r = sm.call(cmd::device_reset, {});
	ASSERT_TRUE(r);
	EXPECT_FALSE(r->failed());
	EXPECT_EQ(sm.read(config_region, bar0), 0x1u);
	EXPECT_EQ(sm.read(config_region, ich_gpiobase), 0x1u) << "GPIOBASE kept where BAR 0 was";
	EXPECT_EQ(sm.read(0, gp_lvl), ~0u) << "the block decodes nowhere until BAR 0 is placed";
	sm.write(config_region, bar0, 0xC080);
	EXPECT_EQ(sm.read(config_region, ich_gpiobase), 0xC081u);
	EXPECT_EQ(sm.read(0, use_sel), power_on[0]);
	EXPECT_EQ(sm.read(0, io_sel), power_on[1]);
	EXPECT_EQ(sm.read(0, gp_lvl), power_on[2]);
	sm.close();
	stop();
	const std::string rep = report();
	EXPECT_NE(rep.find(" resets=1 "), std::string::npos) << "the reset pulse ended by the reset: " << rep;
	EXPECT_NE(rep.find(" device_resets=1\n"), std::string::npos) << rep;
}

// A client that sends and reads none of its replies: the server takes its
// messages until its queue is full and leaves the rest in its socket, while
// the other bridge is answered at once; when the client reads at last,
// every reply comes, in order, and it is served on.
TEST_F(RunningServer, AClientThatReadsNoRepliesHoldsUpNobodyElse)
{
	start();
	Peer stuck(options_.sm_socket);
	stuck.negotiate();
	stuck.set_receive_buffer(4096);
	std::uint16_t sent = 0;
	Bytes unsent;
	for (int idle = 0; idle < 50 && sent < 20000;) {
		if (unsent.empty())
			unsent = vfio_user_message(cmd::region_read, Fields().u64(0).u32(config_region).u32(256).data,
						   static_cast<std::uint16_t>(1000 + sent++));
		const std::size_t n = stuck.send_some(unsent);
		unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(n));
		if (n == 0) {
			++idle;
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	}
	ASSERT_LT(sent, 20000) << "the server never stopped taking messages";
	Peer pelna(options_.pelna_socket);
	pelna.negotiate();
	EXPECT_EQ(pelna.read(config_region, 0), 0x25A18086u);

	// The rest of the last message goes once replies have made room.
	for (std::uint16_t i = 0; i < sent; ++i) {
		const std::size_t n = stuck.send_some(unsent);
		unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(n));
		std::optional<VfioUserMessage> m = stuck.reply();
		ASSERT_TRUE(m) << "reply " << i << " of " << sent;
		ASSERT_EQ(m->id, 1000 + i);
		ASSERT_EQ(m->payload.size(), 16u + 256);
	}
	EXPECT_EQ(stuck.read(config_region, 0), 0x29168086u);
}

// --- the UART board's serial port, a telnet socket of qemu's ------------------------

struct FromQemuCase {
	const char *name;
	unsigned after_ms;         // since the connection started
	std::vector<Bytes> pieces; // as qemu writes them, each taken before the next
	Bytes to_controller;
};

void PrintTo(const FromQemuCase &c, std::ostream *os) { *os << c.name; }

class FromQemu : public ::testing::TestWithParam<FromQemuCase> {};

// What qemu offers as the connection starts (IAC WILL ECHO, SGA and
// BINARY, IAC DO BINARY, as qemu 11.1 sends them) is not the guest's; after
// it every byte goes to the controller as it came, 0xFF too, since qemu
// doubles none.
TEST_P(FromQemu, GoesToTheControllerWithoutQemusOffer)
{
	const FromQemuCase &c = GetParam();
	sim::Machine machine;
	sim::SerialWire to_controller(machine.clock, machine.trace, "uart", "tx");
	sim::SerialWire from_controller(machine.clock, machine.trace, "uart", "rx");
	sim::server::SerialEnd end(machine, to_controller, from_controller);
	int fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
	end.attach(fds[0]);
	Bytes got;
	sim::Watch w = to_controller.listen([&](const sim::Character &ch) { got.push_back(ch.value); });
	machine.clock.advance(sim::ms(c.after_ms));
	for (const Bytes &piece : c.pieces) {
		ASSERT_EQ(write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
		end.drain();
		machine.clock.advance(sim::ms(20) * piece.size());
	}
	EXPECT_EQ(got, c.to_controller);
	close(fds[1]);
}

const Bytes qemu_offer{0xFF, 0xFB, 0x01, 0xFF, 0xFB, 0x03, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00};

INSTANTIATE_TEST_SUITE_P(
	Streams, FromQemu,
	::testing::Values(
		FromQemuCase{
			"the offer then the guest's bytes", 0, {qemu_offer, {0x41, 0xFF, 0x42}}, {0x41, 0xFF, 0x42}},
		FromQemuCase{"the offer in pieces",
			     0,
			     {{0xFF}, {0xFB, 0x01, 0xFF}, {0xFB, 0x03, 0xFF, 0xFB}, {0x00, 0xFF, 0xFD, 0x00, 0x41}},
			     {0x41}},
		FromQemuCase{"a 0xFF of the guest's first", 0, {{0xFF, 0x41}}, {0xFF, 0x41}},
		FromQemuCase{"what looks like an offer a second on", 1000, {{0xFF, 0xFB, 0x01}}, {0xFF, 0xFB, 0x01}},
		FromQemuCase{"the offer then a 0xFF of the guest's", 0, {qemu_offer, {0xFF, 0x41}}, {0xFF, 0x41}}),
	testing_support::ByName());

// The controller's characters reach qemu's 16550 as they can be shown: a
// break as IAC BREAK (which qemu's 16550 takes as a break: a 0x00 with BI),
// a 0xFF as IAC IAC (one 0xFF to the guest), a parity error not at all (the
// byte as it came), every other byte as it is.
TEST(ToQemu, ABreakGoesAsIacBreakAndA0xFFDoubled)
{
	sim::Machine machine;
	sim::SerialWire to_controller(machine.clock, machine.trace, "uart", "tx");
	sim::SerialWire from_controller(machine.clock, machine.trace, "uart", "rx");
	sim::server::SerialEnd end(machine, to_controller, from_controller);
	int fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
	end.attach(fds[0]);
	for (auto [byte, spoilt] : {std::pair{0x55, sim::Spoilt{}}, std::pair{0xFF, sim::Spoilt{}},
				    std::pair{0x41, sim::Spoilt{.all_low = true}}, std::pair{0x00, sim::Spoilt{}},
				    std::pair{0x42, sim::Spoilt{.parity = true}}}) {
		const sim::Nanos sent =
			from_controller.send(static_cast<std::uint8_t>(byte), sim::line_9600_8e1, spoilt);
		machine.clock.advance(sent - machine.clock.now() + sim::us(10));
	}
	std::uint8_t buf[32];
	const ssize_t n = read(fds[1], buf, sizeof buf);
	ASSERT_GT(n, 0);
	EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x55, 0xFF, 0xFF, 0xFF, 0xF3, 0x00, 0x42}));
	EXPECT_EQ(end.bytes_out(), 5u) << "characters, not bytes";
	close(fds[1]);
}

// --- what the served boards show ---------------------------------------------------------

// Each row of the table names a fault of its board's table, so that a fault
// renamed cannot leave a row behind that refuses nothing.
TEST(ServedFaults, EveryRowNamesAFaultOfItsBoard)
{
	for (const sim::server::ServedFault &f : sim::server::served_exceptions()) {
		const sim::BoardInfo *b = sim::board_named(f.board);
		ASSERT_NE(b, nullptr) << f.board;
		EXPECT_TRUE(std::any_of(b->faults.begin(), b->faults.end(),
					[&](const sim::FaultRow *r) { return std::string(r->name) == f.fault; }))
			<< f.board << ": " << f.fault;
	}
}

// docs/real-kernel.md lists them as the server prints them.
TEST(ServedFaults, TheDocsListThemAsTheServerDoes)
{
	std::ifstream in(GLENT_SOURCE_DIR "/docs/real-kernel.md");
	std::stringstream s;
	s << in.rdbuf();
	const std::string doc = s.str(), start = "$ glent-board-server --list-faults\n";
	std::size_t at = doc.find(start);
	ASSERT_NE(at, std::string::npos) << "no listing in docs/real-kernel.md";
	at += start.size();
	EXPECT_EQ(doc.substr(at, doc.find("```", at) - at), sim::server::served_fault_list());
}

} // namespace
