// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim_device.h"

#include <cerrno>
#include <thread>

namespace glentctl {

// Runs the module on the simulated host and records what each step did. Loading, opens, writes,
// reads, pauses and the main descriptor's close go through run(), which times them on the virtual
// clock and appends them to calls_ for the timeline. start() must come first: it attaches the
// board that write() and close() consult, and board_ stays null when the settings' board has no
// attach function.
SimDevice::SimDevice(const SimSettings &settings) : settings_(settings)
{
	// On before the models declare their lines, so that every change is kept.
	host_.trace.enabled = true;
}

SimDevice::~SimDevice()
{
	// Both descriptors are closed before the unload, and the board stays until the module's exit
	// has run.
	close();
	if (holder_fd_ >= 0)
		host_.close(holder_fd_);
	if (host_.loader.loaded())
		host_.unload();
	board_.reset();
}

template <typename F> Outcome SimDevice::run(const std::string &name, const std::string &what, F call, bool timed)
{
	Outcome o;
	std::size_t logged = host_.log.size();
	const std::uint64_t returns = host_.files.returns();
	std::uint64_t start = host_.clock.now();
	// --timeout: a signal to the caller at the deadline, on the virtual
	// clock, as glentctl's timer sends one on a real kernel; the call ends
	// with it only where the module waits interruptibly (for its lock).
	const std::thread::id self = std::this_thread::get_id();
	sim::Clock::EventId deadline = 0;
	if (timed && settings_.timeout_ns)
		deadline = host_.clock.at(start + *settings_.timeout_ns, [this, self] { host_.signal(self); });
	long r = call(o);
	host_.clock.cancel(deadline);
	host_.clear_signal(self);
	// A call ends as it returns to user space; a kernel thread that gets the
	// CPU there (the module's work item) is no part of it.
	std::uint64_t end = host_.files.returns() != returns ? host_.files.returned_at() : host_.clock.now();
	// The signal's handler has no SA_RESTART: the kernel turns the restart
	// into EINTR.
	if (r == -GLENT_ERESTARTSYS) {
		r = -EINTR;
		o.timed_out = true;
	}
	if (r < 0)
		o.error = static_cast<int>(-r);
	else
		o.result = r;
	o.start_ns = start;
	o.length_ns = end - start;
	o.log_read = true;
	std::vector<sim::LogLine> lines = host_.log.lines();
	for (std::size_t i = logged; i < lines.size(); ++i)
		o.log.push_back({lines[i].time, lines[i].level, lines[i].raw, lines[i].text});
	calls_.push_back({start, end, name, what, r < 0 ? "-" + std::to_string(o.error) : std::to_string(r)});
	return o;
}

Outcome SimDevice::start()
{
	if (settings_.board->attach) {
		board_ = settings_.board->attach(host_);
		if (settings_.respond)
			board_->answer_with(*settings_.respond);
		if (settings_.fault)
			board_->set_fault(*settings_.fault);
	} else {
		host_.set_board(settings_.board->flags);
	}

	Outcome o = run(
		"load", "load glent", [&](Outcome &) { return static_cast<long>(host_.load("glent")); }, false);
	if (!o.ok())
		load_error_ = host_.loader.error();
	else if (settings_.held_open)
		run(
			"open", "open by another program",
			[&](Outcome &) {
				holder_fd_ = host_.open();
				return holder_fd_ < 0 ? static_cast<long>(holder_fd_) : 0L;
			},
			false);
	return o;
}

Outcome SimDevice::open()
{
	return run("open", "open", [&](Outcome &) {
		int fd = host_.open();
		if (fd >= 0)
			fd_ = fd;
		return fd < 0 ? static_cast<long>(fd) : 0L;
	});
}

Outcome SimDevice::write(const Bytes &bytes)
{
	if (board_) {
		// A script's answers: its own for a command it names, else --respond's
		// or the model's.
		if (!settings_.answers.empty()) {
			// The search runs to the end, so the last of several answers to one command wins.
			const Bytes *answer = nullptr;
			for (const Answer &a : settings_.answers)
				if (a.command == bytes)
					answer = &a.answer;
			// Set again on each write, or the previous command's answer would stay in force.
			board_->answer_with(answer ? *answer : settings_.respond.value_or(Bytes{}));
		}
		board_->before_write(bytes);
	}
	return run("write", "write " + (bytes.empty() ? std::string("(0 bytes)") : to_hex(bytes)),
		   [&](Outcome &) { return static_cast<long>(host_.write(fd_, bytes)); });
}

Outcome SimDevice::read(std::size_t len)
{
	return run("read", "read " + std::to_string(len), [&](Outcome &o) {
		sim::UserBuffer buf = host_.user.alloc(len);
		long n = static_cast<long>(host_.read(fd_, buf));
		if (n > 0)
			o.data = buf.bytes(static_cast<std::size_t>(n));
		return n;
	});
}

std::vector<SimDevice::SerialChar> SimDevice::serial_characters() const
{
	std::vector<SerialChar> out;
	if (!board_)
		return out;
	// Grouped by wire, not sorted by time; the timeline's builder does the sorting.
	for (const sim::SerialWire *w : board_->wires())
		for (const sim::Character &c : w->history())
			out.push_back({c.start, c.end, w->name(), c.value});
	return out;
}

std::vector<std::string> SimDevice::serial_scopes() const
{
	std::vector<std::string> out;
	if (board_)
		for (const sim::SerialWire *w : board_->wires())
			out.push_back(w->scope());
	return out;
}

void SimDevice::pause(std::uint64_t ns)
{
	run(
		"pause", "pause " + std::to_string(ns / 1'000'000) + " ms",
		[&](Outcome &) {
			host_.clock.advance(ns);
			return 0L;
		},
		false);
}

void SimDevice::finish() { host_.finish_work(); }

void SimDevice::close()
{
	if (fd_ < 0)
		return;
	run("close", "close", [&](Outcome &) { return static_cast<long>(host_.close(fd_)); });
	// Cleared whatever the close returned, so a second close(), such as the destructor's, does
	// nothing.
	fd_ = -1;
	// Characters still on the serial line when the last call returned finish.
	if (board_ && board_->drain_time())
		host_.clock.advance(board_->drain_time());
}

} // namespace glentctl
