// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/server/board_server.h"

#include "sim/boards/board_table.h"
#include "sim/server/bridge_function.h"
#include "sim/vfio_user/vfio_user.h"
#include "tools/glentctl/hex.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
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

} // namespace

struct BoardServer::Served {
	std::string board;
	std::string path;
	std::uint16_t device = 0;
	int listen_fd = -1;
	std::unique_ptr<BridgeFunction> fn;
	std::unique_ptr<vfio_user::Server> conn;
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

bool BoardServer::set_fault(const std::string &board, const std::string &text, std::string &reply)
{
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
			out << " gpio_accesses=" << served->fn->accesses();
	return out.str();
}

int BoardServer::run()
{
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

	auto add = [this](const std::string &board, const std::string &path, LpcBridge &bridge) {
		auto s = std::make_unique<Served>();
		s->board = board;
		s->path = path;
		s->fn = std::make_unique<BridgeFunction>(
			machine_, [this] { sync(); }, bridge,
			[this, board](const std::string &line, std::string &reply) {
				return command(board, line, reply);
			});
		s->device = bridge.device;
		s->listen_fd = vfio_user::listen_unix(path);
		if (s->listen_fd < 0) {
			std::fprintf(stderr, "glent-board-server: cannot listen on %s\n", path.c_str());
			return false;
		}
		served_.push_back(std::move(s));
		return true;
	};
	if (sm_ && !add("sm", options_.sm_socket, sm_->bridge()))
		return 1;
	if (pelna_ && pelna_->has_bridge() && !add("pelna", options_.pelna_socket, pelna_->bridge()))
		return 1;
	int serial_listen = -1;
	if (serial_) {
		serial_listen = vfio_user::listen_unix(options_.serial_socket);
		if (serial_listen < 0) {
			std::fprintf(stderr, "glent-board-server: cannot listen on %s\n",
				     options_.serial_socket.c_str());
			return 1;
		}
	}
	for (const std::string &f : options_.faults) {
		std::string reply;
		bool ok = false;
		if (sm_)
			ok = command("sm", "fault " + f, reply);
		if (!ok && pelna_)
			ok = command("pelna", "fault " + f, reply);
		if (!ok) {
			std::fprintf(stderr, "glent-board-server: --fault %s: %s\n", f.c_str(), reply.c_str());
			return 2;
		}
	}

	for (;;) {
		if (stop_asked)
			break;
		sync();
		bool any_open = false, all_connected = true;
		std::vector<pollfd> fds;
		std::vector<Served *> owner;
		// One entry each for the bridges still listening or connected,
		// owner[i] being fds[i]'s: a bridge whose client has gone has none.
		for (auto &s : served_) {
			if (s->conn) {
				fds.push_back({s->conn->fd(), POLLIN, 0});
				any_open = true;
			} else if (s->listen_fd >= 0) {
				fds.push_back({s->listen_fd, POLLIN, 0});
				all_connected = false;
			} else {
				continue;
			}
			owner.push_back(s.get());
		}
		std::size_t serial_at = fds.size();
		if (serial_) {
			if (serial_->fd() >= 0) {
				fds.push_back({serial_->fd(), POLLIN, 0});
				any_open = true;
			} else if (serial_listen >= 0) {
				fds.push_back({serial_listen, POLLIN, 0});
				all_connected = false;
			}
		}
		// Every connection made has gone again: qemu has ended.
		if (!any_open && all_connected)
			break;

		timespec timeout{1, 0};
		timespec *wait = nullptr;
		if (auto next = machine_.clock.next_event()) {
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
		for (std::size_t i = 0; i < owner.size(); ++i) {
			Served &s = *owner[i];
			if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			if (!s.conn) {
				int fd = vfio_user::accept_client(s.listen_fd);
				if (fd < 0)
					continue;
				close(s.listen_fd);
				s.listen_fd = -1;
				s.conn = std::make_unique<vfio_user::Server>(
					fd,
					vfio_user::Identity{
						.vendor = 0x8086, .device = s.device, .class_code = isa_bridge_class},
					std::array<vfio_user::Bar, 6>{
						vfio_user::Bar{BridgeFunction::gpio_block_size, true}},
					*s.fn);
				continue;
			}
			// What qemu wrote to the serial port before this message
			// happened before it.
			sync();
			auto status = s.conn->on_readable();
			if (status == vfio_user::Server::Status::ok)
				continue;
			if (status == vfio_user::Server::Status::protocol_error)
				errors_.push_back(s.board +
						  ": a message broke the protocol; the connection was closed");
			s.conn.reset(); // which closes its socket
		}
		if (serial_ && serial_at < fds.size() && (fds[serial_at].revents & (POLLIN | POLLHUP | POLLERR))) {
			if (serial_->fd() < 0) {
				int fd = accept4(serial_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
				if (fd >= 0) {
					serial_->attach(fd);
					close(serial_listen);
					serial_listen = -1;
				}
			} else {
				serial_->drain();
			}
		}
	}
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
	for (auto &s : served_)
		unlink(s->path.c_str());
	if (serial_)
		unlink(options_.serial_socket.c_str());
	return status;
}

} // namespace sim::server
