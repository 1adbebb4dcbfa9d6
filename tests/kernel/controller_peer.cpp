// SPDX-License-Identifier: MIT OR GPL-2.0
// The serial controller behind qemu's second 16550 (COM2, 0x2F8), for the
// kernel test: the simulated board's controller protocol (sim::SccPeer), run
// on a monotonic clock against the bytes of a qemu chardev socket.
//
//   controller-peer [--no-pelna] [--files TABLE] SOCKET
//   controller-peer --check TABLE
//
// It listens on the Unix socket SOCKET, takes qemu's connection (qemu is the
// client: -chardev socket,path=SOCKET,server=off) and plays the exchanges of
// pelna_script.h (unless --no-pelna), then answers the commands of the
// scenario files that glentctl runs in the guest, file by file as the guest
// announces them (TABLE: scenario_peer.h).
// --check only says whether TABLE can be served.  Every command is scripted by its bytes, so a command is
// complete when its last byte is in, never after a pause: a loaded machine
// that stretches the gaps between command bytes changes nothing.  What it
// checks of each step (the command arrived whole and alone, the frame went
// out whole, the module sent exactly the flow-control bytes it owed) goes to
// the guest as the answer to the last command, and to standard error.
//
// Exit status: 0 when the guest got the verdict and every step passed.
#include "sim/models/scc_peer.h"
#include "tests/kernel/pelna_script.h"
#include "tests/kernel/scenario_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sim::SccPeer;
using Bytes = SccPeer::Bytes;

// Long enough for the slowest guest; a step waits here only when it is broken.
constexpr int accept_timeout_ms = 300'000;
constexpr int idle_timeout_ms = 120'000;

sim::Nanos now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<sim::Nanos>(ts.tv_sec) * 1'000'000'000u + static_cast<sim::Nanos>(ts.tv_nsec);
}

Bytes command_of(unsigned step)
{
	Bytes cmd(pelna_steps[step].cmd_len);
	for (unsigned i = 0; i < cmd.size(); ++i)
		cmd[i] = pelna_command_byte(step, i);
	return cmd;
}

Bytes frame_of(unsigned step)
{
	unsigned len = pelna_steps[step].frame_len;
	Bytes f(len);
	for (unsigned i = 0; i < len; ++i)
		f[i] = pelna_frame_byte(step, i, len);
	return f;
}

// The peer's counters when a step's command was complete; a step is judged
// by what changed between its command and the next one.
struct Mark {
	std::size_t flow_controls;
	std::size_t stray;
	std::size_t sent;
	std::size_t abandoned;
};

// Sends what the peer has to send now.
void send_from(SccPeer &peer, int fd)
{
	while (auto b = peer.next_byte(now())) {
		std::uint8_t byte = *b;
		if (write(fd, &byte, 1) != 1)
			return;
	}
}

// How long to wait for a byte before the peer has something to send.
int poll_timeout_of(const SccPeer &peer)
{
	auto w = peer.wakeup();
	if (!w)
		return idle_timeout_ms;
	sim::Nanos t = now();
	if (*w <= t)
		return 0;
	return static_cast<int>(std::min<sim::Nanos>((*w - t) / 1'000'000 + 1, idle_timeout_ms));
}

class Script {
public:
	Script()
	{
		// Only the scripts end commands: no pause on this line means anything.
		peer_.command_gap = ~sim::Nanos{0} / 2;
		for (unsigned step = 0; step < PELNA_VERDICT; ++step)
			peer_.script(command_of(step), frame_of(step), true);
		for (auto &s : status_)
			s = PELNA_STEP_NOT_REACHED;
	}

	// Feeds one received byte; returns the bytes to send now.
	void received(std::uint8_t b)
	{
		std::size_t done = peer_.commands().size();
		if (done == PELNA_VERDICT && b != PELNA_FLOW_CONTROL && pending_.empty())
			script_verdict();
		if (b != PELNA_FLOW_CONTROL || !pending_.empty())
			pending_.push_back(b);
		peer_.received(now(), b);
		if (peer_.commands().size() != done)
			command_complete();
	}

	void send(int fd) { send_from(peer_, fd); }
	int poll_timeout() const { return poll_timeout_of(peer_); }

	bool verdict_sent() const { return verdict_sent_; }
	// The verdict's frame is out: the line is the scenario files' from here on.
	bool done() const { return verdict_sent_ && peer_.state() == SccPeer::State::listening; }
	bool all_passed() const
	{
		for (unsigned step = 0; step < PELNA_VERDICT; ++step)
			if (status_[step] != PELNA_STEP_OK)
				return false;
		return true;
	}

	void finish()
	{
		if (!pending_.empty())
			fprintf(stderr, "peer: %zu bytes of an unfinished command at the end, first 0x%02x\n",
				pending_.size(), pending_[0]);
		for (unsigned step = 0; step < PELNA_VERDICT; ++step)
			fprintf(stderr, "peer: %-14s %s\n", pelna_steps[step].name,
				status_[step] == PELNA_STEP_OK       ? "ok"
				: status_[step] == PELNA_STEP_FAILED ? "FAILED"
								     : "not reached");
		if (!findings_.empty())
			fprintf(stderr, "peer: %s\n", findings_.c_str());
	}

private:
	Mark mark() const
	{
		return {peer_.flow_controls(), peer_.stray_flow_controls(), peer_.sent().size(), peer_.abandoned()};
	}

	void failed(unsigned step, const std::string &why)
	{
		status_[step] = PELNA_STEP_FAILED;
		if (!findings_.empty())
			findings_ += "; ";
		findings_ += std::string(pelna_steps[step].name) + ": " + why;
		fprintf(stderr, "peer: %s: %s\n", pelna_steps[step].name, why.c_str());
	}

	// Step k's command just completed: judge it, and the step before it.
	void command_complete()
	{
		std::size_t k = peer_.commands().size() - 1;
		pending_.clear();
		marks_[k] = mark();
		// The silent step was judged when the verdict began.
		if (k > 0 && k < PELNA_VERDICT)
			judge(static_cast<unsigned>(k - 1));
		if (k >= PELNA_STEPS) {
			fprintf(stderr, "peer: a command after the verdict\n");
			return;
		}
		if (peer_.commands()[k].bytes != command_of(static_cast<unsigned>(k)))
			failed(static_cast<unsigned>(k), "command bytes are not the step's");
		else
			status_[k] = PELNA_STEP_OK;
		fprintf(stderr, "peer: %-14s command of %zu bytes\n", pelna_steps[k].name,
			peer_.commands()[k].bytes.size());
		// The silent step answers nothing; every other one does.
		peer_.fault.kind = k + 1 == PELNA_SILENT ? SccPeer::Fault::silent : SccPeer::Fault::none;
		if (k == PELNA_VERDICT)
			verdict_sent_ = true;
	}

	// What happened between step's command and the next one.
	void judge(unsigned step)
	{
		Mark now_mark = mark();
		const Mark &m = marks_[step];
		std::size_t len = pelna_steps[step].frame_len;
		std::size_t fc = now_mark.flow_controls - m.flow_controls;
		std::size_t stray = now_mark.stray - m.stray;
		char why[160];

		if (now_mark.abandoned != m.abandoned) {
			failed(step, "a new command began before the frame was out");
		} else if (now_mark.sent - m.sent != len) {
			snprintf(why, sizeof(why), "%zu of the %zu frame bytes went out", now_mark.sent - m.sent, len);
			failed(step, why);
		} else if (step == PELNA_SILENT) {
			// The module times out on the length byte and awaits 259 bytes.
			if (stray != PELNA_SILENT_FLOW_BYTES) {
				snprintf(why, sizeof(why), "%zu flow-control bytes while silent, not %d", stray,
					 PELNA_SILENT_FLOW_BYTES);
				failed(step, why);
			}
		} else if (fc != SccPeer::flow_controls_for(len) || stray != 0) {
			snprintf(why, sizeof(why),
				 "%zu flow-control bytes and %zu stray 0x64 for a %zu-byte frame, not %zu", fc, stray,
				 len, SccPeer::flow_controls_for(len));
			failed(step, why);
		}
		fprintf(stderr, "peer: %-14s %zu frame bytes out, %zu flow-control bytes, %zu stray\n",
			pelna_steps[step].name, now_mark.sent - m.sent, fc, stray);
	}

	// The verdict command is starting: everything before it can be judged.
	void script_verdict()
	{
		judge(PELNA_SILENT);
		Bytes data(status_, status_ + PELNA_STEPS);
		data[PELNA_VERDICT] = PELNA_STEP_OK;
		std::string text = findings_.empty() ? std::string("all steps as scripted") : findings_;
		text.resize(std::min<std::size_t>(text.size(), 255 - PELNA_STEPS));
		data.insert(data.end(), text.begin(), text.end());
		peer_.script(command_of(PELNA_VERDICT), SccPeer::frame(0xA5, PELNA_VERDICT, data, 0x5A), true);
	}

	SccPeer peer_;
	Bytes pending_;
	Mark marks_[PELNA_STEPS + 1] = {};
	std::uint8_t status_[PELNA_STEPS];
	std::string findings_; // every failed step's reason, in order
	bool verdict_sent_ = false;
};

int listen_on(const char *path)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	if (strlen(path) >= sizeof(addr.sun_path)) {
		fprintf(stderr, "peer: socket path too long: %s\n", path);
		return -1;
	}
	strcpy(addr.sun_path, path);
	unlink(path);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 1) != 0) {
		perror("peer: listen");
		return -1;
	}
	return fd;
}

} // namespace

int main(int argc, char **argv)
{
	bool pelna = true, check_only = false, usage = false;
	const char *table_path = nullptr, *socket_path = nullptr;
	for (int i = 1; i < argc && !usage; ++i) {
		const bool has_value = i + 1 < argc;
		if (strcmp(argv[i], "--no-pelna") == 0) {
			pelna = false;
		} else if (strcmp(argv[i], "--files") == 0 && has_value) {
			table_path = argv[++i];
		} else if (strcmp(argv[i], "--check") == 0 && has_value) {
			table_path = argv[++i];
			check_only = true;
		} else if (!socket_path && argv[i][0] != '-') {
			socket_path = argv[i];
		} else {
			usage = true;
		}
	}
	if (usage || !(check_only ? table_path : socket_path)) {
		fprintf(stderr, "usage: %s [--no-pelna] [--files TABLE] SOCKET | --check TABLE\n", argv[0]);
		return 2;
	}
	scenario_peer::Table table;
	if (table_path) {
		auto err = scenario_peer::read_table(table_path, table);
		if (!err)
			err = scenario_peer::check(table);
		if (err) {
			fprintf(stderr, "peer: %s\n", err->c_str());
			return 2;
		}
		if (check_only)
			return 0;
	}
	std::optional<scenario_peer::FilesPeer> files;
	if (table_path)
		files.emplace(table);

	int server = listen_on(socket_path);
	if (server < 0)
		return 2;
	pollfd pa{server, POLLIN, 0};
	if (poll(&pa, 1, accept_timeout_ms) != 1) {
		fprintf(stderr, "peer: qemu never connected\n");
		return 2;
	}
	int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd < 0) {
		perror("peer: accept");
		return 2;
	}

	Script script;
	// The line is the script's until its verdict is out, then the files'.
	auto on_files = [&] { return files && (!pelna || script.done()); };
	auto timeout = [&] { return on_files() ? poll_timeout_of(files->peer()) : script.poll_timeout(); };
	for (;;) {
		if (on_files())
			send_from(files->peer(), fd);
		else
			script.send(fd);
		pollfd p{fd, POLLIN, 0};
		int ready = poll(&p, 1, timeout());
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready < 0) {
			perror("peer: poll");
			break;
		}
		if (ready == 0) {
			if (timeout() == idle_timeout_ms) {
				fprintf(stderr, "peer: nothing from the module for %d s\n", idle_timeout_ms / 1000);
				break;
			}
			continue;
		}
		std::uint8_t buf[512];
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			break; /* qemu closed the line: the guest has ended */
		for (ssize_t i = 0; i < n; ++i) {
			if (on_files())
				files->received(now(), buf[i]);
			else
				script.received(buf[i]);
		}
	}
	bool passed = true;
	if (pelna) {
		script.finish();
		passed = script.verdict_sent() && script.all_passed();
	}
	if (files && !files->finish())
		passed = false;
	close(fd);
	unlink(socket_path);
	return passed ? 0 : 1;
}
