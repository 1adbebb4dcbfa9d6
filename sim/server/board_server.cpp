// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/server/board_server.h"

#include "sim/boards/board_table.h"
#include "sim/server/bridge_function.h"
#include "sim/server/served_faults.h"
#include "sim/vfio_user/vfio_user.h"
#include "tools/glentctl/hex.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim::server {

namespace {

// PCI class of an ISA bridge (class 06, subclass 01), as both chipsets give it.
constexpr std::uint32_t isa_bridge_class = 0x060100;

volatile std::sig_atomic_t stop_asked = 0;

std::string ms_text(Nanos t)
{
	char text[32];
	std::snprintf(text, sizeof text, "%.3f", static_cast<double>(t) / 1e6);
	return text;
}

// "the UART board": a board's kind, as the board table names it.
std::string kind_of(const std::string &board) { return std::string("the ") + board_named(board)->kind; }

// What is wrong with a file's path, in the words of the option that gave
// it: only that its directory is not there, which a socket's bind or the
// end's write would find out too late.
std::string missing_directory(const char *option, const std::string &path)
{
	std::string dir = path.substr(0, path.find_last_of('/') + 1);
	struct stat st {};
	if (dir.empty() || (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
		return "";
	return std::string(option) + " " + path + ": no directory " + dir;
}

} // namespace

// A bridge as qemu reaches it: its socket, the function behind it, and the
// one client connection at a time that talks to it.
struct BoardServer::Served {
	std::string board;
	std::string path;
	int listen_fd = -1;
	std::unique_ptr<BridgeFunction> fn;
	std::unique_ptr<vfio_user::Server> conn;
	bool had_client = false; // a client that sent VERSION has been here
};

// --- the server -----------------------------------------------------------------------

BoardServer::BoardServer(const Options &options) : options_(options)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	start_ = static_cast<Nanos>(ts.tv_sec) * 1'000'000'000u + static_cast<Nanos>(ts.tv_nsec);
	// Time is the host's: a port access takes what qemu takes.
	machine_.ports.access_cost = 0;
	machine_.ports.recording = false;
	machine_.trace.enabled = !options_.vcd.empty();

	if (!options_.sm_socket.empty())
		sm_ = std::make_unique<SmBoard>(machine_,
						SmBoardOptions{.gpiobase = 1, .trace = machine_.trace.enabled});
	if (!options_.pelna_socket.empty() || !options_.serial_socket.empty())
		pelna_ = std::make_unique<PelnaBoard>(
			machine_,
			PelnaBoardOptions{.bridge = !options_.pelna_socket.empty(), .gpiobase = 1, .uart = false});
	if (pelna_) {
		if (!options_.serial_socket.empty())
			serial_ = std::make_unique<SerialEnd>(machine_, pelna_->tx(), pelna_->rx());
		// The module turns the direction line back to receive right after
		// its last byte has gone into the UART, in the seven GPIO accesses
		// of a read-modify-write, while that byte is still on the line.  On
		// the board that is 7 us of the byte's 1146; served, each access is
		// a round trip of 30 to 200 us, and the controller's answer would
		// start while the line still says the module sends.  The controller
		// waits a turnaround of 1.5 ms before a frame and before each
		// window: enough for accesses up to 378 us, where a loaded host
		// stretched a few past the 235 us that 500 us allows (the module's
		// own turnaround).  A window of 8 bytes still ends within the
		// module's 12 ms pause after its flow-control byte.
		pelna_->controller().peer.answer_delay = us(1500);
		pelna_->controller().peer.window_delay = us(1500);
		// The same round trips stretch the idle time between a command's
		// bytes (14 accesses a byte) from the board's 0.35 ms to 0.77 ms at
		// 30 us an access and 1.3 ms at 66 us.  A command the controller was
		// not told by length ends after 1.3 ms of idle line (1 ms on the
		// board), about as long as it can be for the frame's first byte to
		// arrive within the module's 4 ms receive timeout, from 13 us an
		// access on.  Past 66 us an access, tell the controller the command
		// ("answer ..." on the test register), as the kernel test does, and
		// raise the gap ("gap US").
		pelna_->controller().peer.command_gap = us(1300);
	}
}

BoardServer::~BoardServer()
{
	for (auto &s : served_)
		if (s->listen_fd >= 0)
			close(s->listen_fd);
}

Nanos BoardServer::host_now() const
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000u + static_cast<Nanos>(ts.tv_nsec) - start_;
}

void BoardServer::sync()
{
	Nanos now = host_now();
	if (now > machine_.clock.now())
		machine_.clock.advance(now - machine_.clock.now());
	if (serial_ && serial_->fd() >= 0)
		serial_->drain();
	answer_next_read();
}

// After each write transaction to the I2C controller, the answer that the
// reads after it give.
void BoardServer::answer_next_read()
{
	if (!sm_ || !sm_->has_bridge())
		return;
	const auto &done = sm_->controller().transactions();
	if (done.size() < i2c_seen_)
		i2c_seen_ = 0; // the records were cleared
	for (; i2c_seen_ < done.size(); ++i2c_seen_) {
		const I2cTransaction &t = done[i2c_seen_];
		if (t.end == 0)
			break;
		if (t.read)
			continue;
		auto it = i2c_answers_.find(t.bytes);
		sm_->controller().set_answer(it == i2c_answers_.end() ? i2c_default_answer_ : it->second);
	}
}

std::string BoardServer::fault_board(const std::string &text, std::string &reason) const
{
	const std::string name = text.substr(0, text.find(':'));
	std::vector<std::string> served;
	if (sm_)
		served.emplace_back("sm");
	if (pelna_)
		served.emplace_back("pelna");
	for (const std::string &board : served) {
		const BoardInfo *b = board_named(board);
		auto choice = parse_fault(b->faults, text);
		if (std::get_if<std::string>(&choice) &&
		    std::none_of(b->faults.begin(), b->faults.end(),
				 [&](const FaultRow *r) { return name == r->name; }))
			continue; // not this board's
		if (auto *err = std::get_if<std::string>(&choice)) {
			reason = *err;
			return "";
		}
		if (const ServedFault *f = served_fault(board, name); f && f->delivery == Delivery::none) {
			reason = kind_of(board) + " served to qemu cannot show " + name + ": " + f->how +
				 "; the faults it shows: " + deliverable_faults(board);
			return "";
		}
		return board;
	}
	reason.clear();
	for (const std::string &board : served)
		reason += std::string(reason.empty() ? "" : "; ") + kind_of(board) + " has no fault '" + name +
			  "'; served, it shows: " + deliverable_faults(board);
	return "";
}

bool BoardServer::set_fault(const std::string &board, const std::string &text, std::string &reply)
{
	const std::string name = text.substr(0, text.find(':'));
	if (name != "none") {
		if (const ServedFault *f = served_fault(board, name); f && f->delivery != Delivery::models) {
			reply = f->delivery == Delivery::none
					? kind_of(board) + " served to qemu cannot show " + name + ": " + f->how +
						  "; the faults it shows: " + deliverable_faults(board)
					: name + " is a fault of the machine (" + f->how +
						  "): it is set when qemu starts";
			return false;
		}
	}
	if (board == "sm") {
		using Parts = FaultParts<I2cController, LpcBridge>;
		if (text == "none") {
			sm_->controller().set_fault(I2cController::Fault::none);
			sm_->bridge().config_reads_fail = false;
			return true;
		}
		auto choice = parse_fault(Parts::rows(), text);
		if (auto *err = std::get_if<std::string>(&choice)) {
			reply = *err;
			return false;
		}
		Parts::apply(std::get<FaultChoice>(choice), sm_->controller(), sm_->bridge());
		return true;
	}
	using Parts = FaultParts<SerialController, LpcBridge>;
	if (text == "none") {
		pelna_->controller().peer.fault = {};
		pelna_->controller().line = line_9600_8e1;
		if (pelna_->has_bridge())
			pelna_->bridge().config_reads_fail = false;
		return true;
	}
	auto choice = parse_fault(Parts::rows(), text);
	if (auto *err = std::get_if<std::string>(&choice)) {
		reply = *err;
		return false;
	}
	const FaultChoice &c = std::get<FaultChoice>(choice);
	if (!pelna_->has_bridge() && c.mode >= SerialController::fault_modes().size()) {
		reply = "the board has no bridge";
		return false;
	}
	if (pelna_->has_bridge())
		Parts::apply(c, pelna_->controller(), pelna_->bridge());
	else
		SerialController::fault_modes()[c.mode].apply(pelna_->controller(), c.values);
	return true;
}

bool BoardServer::command(const std::string &board, const std::string &line, std::string &reply)
{
	std::istringstream words(line);
	std::string verb;
	words >> verb;
	const bool sm = board == "sm";
	if ((sm && !sm_) || (!sm && !pelna_)) {
		reply = "no such board here";
		return false;
	}
	if (verb == "report") {
		reply = findings(board);
		return true;
	}
	if (verb == "clear") {
		if (sm) {
			sm_->clear_records();
			i2c_seen_ = 0;
		} else {
			pelna_->controller().clear_records();
		}
		for (const auto &served : served_)
			if (served->board == board)
				served->fn->clear_accesses();
		return true;
	}
	if (verb == "fault") {
		std::string text;
		words >> text;
		return set_fault(board, text, reply);
	}
	if (verb == "answers") {
		std::string what;
		words >> what;
		if (what != "clear") {
			reply = "answers takes: clear";
			return false;
		}
		i2c_answers_.clear();
		i2c_default_answer_ = {};
		if (!sm)
			pelna_->controller().peer.clear_scripts();
		return true;
	}
	if (verb == "gap" && !sm) {
		unsigned long gap_us = 0;
		if (!(words >> gap_us)) {
			reply = "gap takes the idle time that ends a command, in microseconds";
			return false;
		}
		pelna_->controller().peer.command_gap = sim::us(gap_us);
		return true;
	}
	if (verb == "answer") {
		// The lines come from glentctl's table of what a script sends:
		// its bytes are read as glentctl writes them.
		glentctl::WithWords w = glentctl::split_at_with(words);
		std::vector<std::uint8_t> sent;
		std::optional<std::vector<std::uint8_t>> answer;
		if (w.with)
			answer.emplace();
		if (glentctl::parse_hex(w.command, sent) || (answer && glentctl::parse_hex(w.answer, *answer))) {
			reply = "answer takes: HEX... [with HEX...]";
			return false;
		}
		if (sm) {
			if (!answer || answer->size() != 4) {
				reply = "the I2C controller's answer is 4 bytes";
				return false;
			}
			std::array<std::uint8_t, 4> a{};
			std::copy(answer->begin(), answer->end(), a.begin());
			if (sent.empty()) {
				// From now on, and for the reads before the next write.
				i2c_default_answer_ = a;
				sm_->controller().set_answer(a);
			} else
				i2c_answers_[sent] = a;
			return true;
		}
		if (sent.empty()) {
			reply = "a command has one byte at least";
			return false;
		}
		// By length: the command is complete when its bytes are in, so a
		// guest that stretches the gaps between them changes nothing.
		pelna_->controller().peer.script(sent, answer ? *answer : SccPeer::default_frame(sent), true);
		return true;
	}
	reply = "commands: report, clear, fault NAME[:ARG]|none, answer HEX... [with HEX...], answers clear" +
		std::string(sm ? "" : ", gap US");
	return false;
}

std::string BoardServer::findings(const std::string &board) const
{
	std::ostringstream out;
	if (board == "sm" && sm_) {
		const auto &tr = sm_->controller().transactions();
		std::size_t unfinished = 0, nacked = 0, bytes = 0;
		for (const I2cTransaction &t : tr) {
			unfinished += !t.stopped;
			bytes += t.bytes.size();
			if (!t.read)
				for (bool a : t.acks)
					if (!a) {
						++nacked;
						break;
					}
		}
		const auto &v = sm_->analyser().violations();
		const auto &resets = sm_->controller().resets();
		out << "transactions=" << tr.size() << " unfinished=" << unfinished << " nacked=" << nacked
		    << " bytes=" << bytes << " violations=" << v.size();
		if (!v.empty())
			out << " violation=" << v.front().rule << ":" << v.front().actual << "ns<" << v.front().minimum
			    << "ns";
		out << " resets=" << resets.size();
		if (!resets.empty())
			out << " reset_ms=" << ms_text(resets.back().length);
		// The ACK handover after a byte ending in 1 is the module's way of
		// turning SDA around (the simulated host's link tests pin it down);
		// any other contention is a fault.
		std::size_t handovers = 0, other = 0;
		for (const I2cContention &c : sm_->bus().contentions())
			++(sm_->decoder().ack_handover(c) ? handovers : other);
		out << " contention=" << other << " handovers=" << handovers;
		// What a master that gives up the CPU with SCL low stretches.
		out << " scl_low_max_ms=" << ms_text(sm_->analyser().longest_scl_low());
	} else if (board == "pelna" && pelna_) {
		const SerialController &c = pelna_->controller();
		std::size_t errors = 0;
		for (const auto &r : c.received())
			errors += r.errors != 0;
		out << "commands=" << c.peer.commands().size();
		if (!c.peer.commands().empty())
			out << " command_len=" << c.peer.commands().back().bytes.size()
			    << " frame_len=" << c.peer.commands().back().frame.size();
		out << " sent=" << c.peer.sent().size() << " flow=" << c.peer.flow_controls()
		    << " stray=" << c.peer.stray_flow_controls() << " abandoned=" << c.peer.abandoned()
		    << " rx_errors=" << errors;
		// Bytes begun against the direction line, by whom.
		std::size_t by_module = 0;
		for (const SerialController::Violation &v : c.violations())
			by_module += v.by_module;
		out << " direction=" << c.violations().size() << " direction_by_module=" << by_module
		    << " direction_by_controller=" << c.violations().size() - by_module;
		// Every pulse on the reset line: the shortest, and the quiet time
		// after the last one the module has sent after.
		out << " resets=" << c.resets().size();
		std::optional<Nanos> held_min, quiet;
		for (const SerialController::ResetPulse &r : c.resets()) {
			if (r.length != 0 && (!held_min || r.length < *held_min))
				held_min = r.length;
			if (r.first_from_module)
				quiet = *r.first_from_module - r.start - r.length;
		}
		if (held_min)
			out << " held_min_ms=" << ms_text(*held_min);
		if (quiet)
			out << " quiet_ms=" << ms_text(*quiet);
		if (serial_)
			out << " bytes_in=" << serial_->bytes_in() << " bytes_out=" << serial_->bytes_out();
	}
	for (const auto &served : served_)
		if (served->board == board)
			out << " gpio_accesses=" << served->fn->accesses() << " device_resets=" << served->fn->resets();
	return out.str();
}

std::string BoardServer::check() const
{
	const Options &o = options_;
	if (o.sm_socket.empty() && o.pelna_socket.empty() && o.serial_socket.empty())
		return "nothing to serve: give --sm, --pelna or --serial";
	bool no_uart = false;
	for (const std::string &f : o.faults) {
		std::string reason;
		const std::string board = fault_board(f, reason);
		if (board.empty())
			return "--fault " + f + ": " + std::move(reason);
		no_uart |= board == "pelna" && f == "no-uart";
	}
	if (!o.pelna_socket.empty() && o.serial_socket.empty() && !no_uart)
		return "the UART board's controller needs --serial (or --fault no-uart, the board without its UART)";
	if (no_uart && !o.serial_socket.empty())
		return "--fault no-uart: the UART board has no UART, so there is no serial port to serve: leave "
		       "--serial out, and start qemu without COM2";
	const std::pair<const char *, const std::string *> sockets[] = {
		{"--sm", &o.sm_socket}, {"--pelna", &o.pelna_socket}, {"--serial", &o.serial_socket}};
	for (std::size_t i = 0; i < std::size(sockets); ++i) {
		const auto &[option, path] = sockets[i];
		if (path->empty())
			continue;
		if (path->size() >= sizeof(sockaddr_un::sun_path))
			return std::string(option) + " " + *path + ": longer than the " +
			       std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes a socket's path may have";
		if (std::string problem = missing_directory(option, *path); !problem.empty())
			return problem;
		for (std::size_t j = 0; j < i; ++j)
			if (*sockets[j].second == *path)
				return std::string(option) + " " + *path + ": the same socket as " + sockets[j].first;
	}
	for (const auto &[option, path] : {std::pair{"--vcd", &o.vcd}, std::pair{"--report", &o.report}})
		if (std::string problem = missing_directory(option, *path); !problem.empty())
			return problem;
	return "";
}

int BoardServer::run()
{
	if (std::string problem = check(); !problem.empty()) {
		std::fprintf(stderr, "glent-board-server: %s\n", problem.c_str());
		return 2;
	}
	// The faults of the models; a fault of the machine is the caller's to make.
	for (const std::string &f : options_.faults) {
		std::string reason, reply;
		const std::string board = fault_board(f, reason);
		if (delivery(board, f.substr(0, f.find(':'))) == Delivery::models &&
		    !command(board, "fault " + f, reply)) {
			std::fprintf(stderr, "glent-board-server: --fault %s: %s\n", f.c_str(), reply.c_str());
			return 2;
		}
	}

	struct sigaction sa {};
	stop_asked = 0;
	sa.sa_handler = [](int) { stop_asked = 1; };
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
	sigset_t blocked, during_poll;
	sigemptyset(&blocked);
	sigaddset(&blocked, SIGTERM);
	sigaddset(&blocked, SIGINT);
	sigprocmask(SIG_BLOCK, &blocked, &during_poll);
	sigdelset(&during_poll, SIGTERM);
	sigdelset(&during_poll, SIGINT);

	// Every socket this server made, to remove when it ends, however it ends.
	std::vector<std::string> made;
	auto listen_on = [&made](const std::string &path) {
		const int fd = vfio_user::listen_unix(path);
		if (fd < 0) {
			const int e = errno;
			std::fprintf(stderr, "glent-board-server: cannot listen on %s: %s%s\n", path.c_str(),
				     std::strerror(e), e == EADDRINUSE ? " (another server is serving it)" : "");
			return -1;
		}
		made.push_back(path);
		return fd;
	};
	auto unlink_made = [&made] {
		for (const std::string &path : made)
			unlink(path.c_str());
	};
	auto add = [this, &listen_on](const std::string &board, const std::string &path, LpcBridge &bridge,
				      ChipsetGpio &gpio) {
		auto s = std::make_unique<Served>();
		s->board = board;
		s->path = path;
		s->fn = std::make_unique<BridgeFunction>(
			machine_, [this] { sync(); }, bridge, gpio,
			[this, board](const std::string &line, std::string &reply) {
				return command(board, line, reply);
			});
		s->conn = std::make_unique<vfio_user::Server>(
			vfio_user::Identity{.vendor = 0x8086, .device = bridge.device, .class_code = isa_bridge_class},
			std::array<vfio_user::Bar, 6>{vfio_user::Bar{BridgeFunction::gpio_block_size, true}}, *s->fn);
		s->listen_fd = listen_on(path);
		if (s->listen_fd < 0)
			return false;
		served_.push_back(std::move(s));
		return true;
	};
	bool serial_had_client = false;
	if ((sm_ && !add("sm", options_.sm_socket, sm_->bridge(), sm_->gpio())) ||
	    (pelna_ && pelna_->has_bridge() &&
	     !add("pelna", options_.pelna_socket, pelna_->bridge(), pelna_->gpio()))) {
		unlink_made();
		return 1;
	}
	// qemu's second serial port is its own socket, which it makes when it
	// starts: tried until it is there, and again should qemu go and
	// another come (not with --once, which ends then).
	auto connect_serial = [this, &serial_had_client] {
		const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		std::memcpy(a.sun_path, options_.serial_socket.c_str(), options_.serial_socket.size() + 1);
		if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) {
			serial_->attach(fd);
			serial_had_client = true;
		} else if (fd >= 0) {
			close(fd);
		}
	};
	auto serial_wanted = [&] { return serial_ && serial_->fd() < 0 && !(options_.once && serial_had_client); };
	// How often a serial port not there yet is tried.
	constexpr Nanos serial_retry = ms(20);

	// A second client of a socket that has one is turned away at once: a
	// bridge is one device.
	auto turn_away = [](int listen_fd, const std::string &what) {
		const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			return;
		close(fd);
		std::fprintf(stderr, "glent-board-server: %s: a second client turned away, one is connected\n",
			     what.c_str());
	};
	for (;;) {
		if (stop_asked)
			break;
		sync();
		if (options_.once) {
			bool done = !serial_ || (serial_had_client && serial_->fd() < 0);
			for (const auto &s : served_)
				done = done && s->had_client && !s->conn->connected();
			if (done)
				break;
		}
		if (serial_wanted())
			connect_serial();
		std::vector<pollfd> fds;
		for (auto &s : served_) {
			fds.push_back({s->listen_fd, POLLIN, 0});
			fds.push_back({s->conn->fd(), s->conn->events(), 0}); // a negative fd is left out by poll
		}
		const std::size_t serial_at = fds.size();
		if (serial_)
			fds.push_back({serial_->fd(), POLLIN, 0});

		timespec timeout{1, 0};
		timespec *wait = nullptr;
		std::optional<Nanos> next = machine_.clock.next_event();
		if (serial_wanted())
			next = std::min(next.value_or(~Nanos{0}), host_now() + serial_retry);
		if (next) {
			Nanos now = host_now();
			Nanos dt = *next > now ? *next - now : 0;
			timeout = {static_cast<time_t>(dt / 1'000'000'000u), static_cast<long>(dt % 1'000'000'000u)};
			wait = &timeout;
		}
		int ready = ppoll(fds.data(), fds.size(), wait, &during_poll);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready < 0) {
			std::perror("glent-board-server: poll");
			break;
		}
		if (ready == 0)
			continue;
		// The clients first, then the sockets they come by: one that went
		// and came straight back finds its place free.
		for (std::size_t i = 0; i < served_.size(); ++i) {
			Served &s = *served_[i];
			const short conn = fds[2 * i + 1].revents;
			auto status = vfio_user::Server::Status::ok;
			if (conn & POLLOUT)
				status = s.conn->on_writable();
			if (status == vfio_user::Server::Status::ok && (conn & (POLLIN | POLLHUP | POLLERR))) {
				// What qemu wrote to the serial port before this message
				// happened before it.
				sync();
				status = s.conn->on_readable();
			}
			s.had_client |= s.conn->negotiated();
			if (status == vfio_user::Server::Status::protocol_error)
				errors_.push_back(s.board +
						  ": a message broke the protocol; the connection was closed");
			if (status != vfio_user::Server::Status::ok)
				s.conn->disconnect(); // the board stays as the client left it
			if (fds[2 * i].revents & POLLIN) {
				if (s.conn->connected()) {
					turn_away(s.listen_fd, s.board);
				} else {
					const int fd = vfio_user::accept_client(s.listen_fd);
					if (fd >= 0)
						s.conn->connect(fd);
				}
			}
		}
		if (serial_ && (fds[serial_at].revents & (POLLIN | POLLHUP | POLLERR)))
			serial_->drain();
	}
	for (const auto &s : served_)
		s->conn->disconnect();
	sync();

	int status = 0;
	if (!options_.vcd.empty()) {
		std::ofstream out(options_.vcd);
		Trace::VcdHeader header;
		std::time_t t = std::time(nullptr);
		char date[64];
		std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
		header.date = date;
		std::string comment = "glent-board-server, host time since the server started;";
		if (sm_)
			comment += std::string(" ") + board_named("sm")->trace.signals + ";";
		if (pelna_)
			comment += std::string(" ") + board_named("pelna")->trace.signals + ";";
		header.comment = comment;
		header.end = machine_.clock.now();
		machine_.trace.write_vcd(out, header);
		if (!out) {
			std::fprintf(stderr, "glent-board-server: cannot write %s\n", options_.vcd.c_str());
			status = 1;
		}
	}
	if (!options_.report.empty()) {
		std::ofstream out(options_.report);
		if (sm_)
			out << "sm " << findings("sm") << "\n";
		if (pelna_)
			out << "pelna " << findings("pelna") << "\n";
		for (const std::string &e : errors_)
			out << "error " << e << "\n";
		out << "served_ms " << ms_text(machine_.clock.now()) << "\n";
		if (!out) {
			std::fprintf(stderr, "glent-board-server: cannot write %s\n", options_.report.c_str());
			status = 1;
		}
	}
	unlink_made();
	return status;
}

} // namespace sim::server
