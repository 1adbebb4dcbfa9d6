// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/models/scc_peer.h"

#include <algorithm>

namespace sim {

// Turns received bytes into commands and hands out the answer frames one byte at a time, on times
// the caller supplies. received() gathers command_ until a by-length script matches or next_byte()
// finds the idle gap over; complete_command() then loads out_ and next_frame_byte() drains it in
// windows. state_ decides which of these act, and own_ holds output sent outside frames. After
// each call the caller asks wakeup() when to call next_byte() again.
SccPeer::Bytes SccPeer::frame(std::uint8_t h0, std::uint8_t h1, const Bytes &data, std::uint8_t trailer)
{
	Bytes f;
	f.reserve(data.size() + 4);
	f.push_back(h0);
	f.push_back(h1);
	f.push_back(static_cast<std::uint8_t>(data.size()));
	for (std::uint8_t b : data)
		f.push_back(b);
	f.push_back(trailer);
	return f;
}

SccPeer::Bytes SccPeer::default_frame(const Bytes &command)
{
	Bytes data(command.begin(),
		   command.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(command.size(), 255)));
	// The 0 keeps the trailer's place and the loop stops short of it. Command {0x10} gives 0x80 +
	// 0x01 + 0x01 + 0x10 = 0x92.
	Bytes f = frame(0x80, 0x01, data, 0);
	unsigned sum = 0;
	for (std::size_t i = 0; i + 1 < f.size(); ++i)
		sum += f[i];
	f.back() = static_cast<std::uint8_t>(sum);
	return f;
}

void SccPeer::script(Bytes command, Bytes frame, bool by_length)
{
	scripts_.push_back({std::move(command), std::move(frame), by_length});
}

void SccPeer::inject(const Bytes &bytes) { own_.insert(own_.end(), bytes.begin(), bytes.end()); }

void SccPeer::hold_in_reset(Nanos)
{
	state_ = State::reset;
	own_.clear();
	command_.clear();
	line_busy_ = false;
	out_.clear();
	waiting_ = false;
	owed_ = 0;
}

void SccPeer::release_reset(Nanos t)
{
	// A release without a preceding hold must not restart the boot delay or cut a frame short.
	if (state_ != State::reset)
		return;
	state_ = State::booting;
	boot_until_ = t + startup_delay;
}

void SccPeer::line_busy(Nanos)
{
	if (state_ == State::listening)
		line_busy_ = true;
}

void SccPeer::received(Nanos t, std::uint8_t byte)
{
	line_busy_ = false;
	switch (state_) {
	case State::reset:
	case State::booting:
	case State::babbling: return;
	case State::answering:
	case State::listening: break;
	}
	// Inside a command 0x64 is plain data, hence the test for an empty command_.
	if (byte == flow_control_byte && command_.empty()) {
		if (owed_ == 0) {
			++stray_flow_controls_;
			return;
		}
		--owed_;
		++flow_controls_;
		// A flow control that comes before the window is full is counted but opens nothing.
		if (waiting_) {
			waiting_ = false;
			in_window_ = 0;
			not_before_ = t + window_delay;
		}
		return;
	}
	if (state_ == State::answering) {
		++abandoned_;
		frame_done();
	}
	command_.push_back(byte);
	last_rx_ = t;
	// The match is exact and tried after each byte, so a by-length command that begins a longer
	// one completes first.
	for (const Script &s : scripts_)
		if (s.by_length && s.command == command_) {
			complete_command(t);
			return;
		}
}

void SccPeer::complete_command(Nanos t)
{
	Bytes frame_out = default_frame(command_);
	// The first matching script wins, so a later one for the same command has no effect here.
	for (const Script &s : scripts_)
		if (s.command == command_) {
			frame_out = s.frame;
			break;
		}
	// Copied, so that changing fault during a frame affects only the next answer.
	answering_fault_ = fault;
	if (answering_fault_.kind == Fault::silent) {
		commands_.push_back({t, command_, {}});
		command_.clear();
		return;
	}
	commands_.push_back({t, command_, frame_out});
	command_.clear();
	out_ = frame_out;
	pos_ = 0;
	in_window_ = 0;
	waiting_ = false;
	late_done_ = false;
	// A frame of 20 bytes is owed (20 - 1) / 8 = 2, one of 8 bytes none.
	owed_ = flow_controls_for(out_.size());
	not_before_ = t + answer_delay;
	if (answering_fault_.kind == Fault::first_byte_late)
		not_before_ += answering_fault_.delay;
	state_ = answering_fault_.kind == Fault::babble ? State::babbling : State::answering;
}

void SccPeer::frame_done()
{
	out_.clear();
	pos_ = 0;
	waiting_ = false;
	state_ = State::listening;
}

std::optional<std::uint8_t> SccPeer::emit(Nanos t, std::uint8_t b)
{
	sent_.push_back({t, b});
	return b;
}

std::optional<std::uint8_t> SccPeer::next_frame_byte(Nanos t)
{
	if (waiting_ || t < not_before_)
		return std::nullopt;
	const FaultMode &f = answering_fault_;
	// With position 7 in a 12-byte frame, in_window_ goes from 7 to 8 and the wait begins without
	// byte 7 being sent.
	if (f.kind == Fault::byte_missing && pos_ == f.position && pos_ < out_.size()) {
		// Counted as sent: the window closes where it would have.
		++pos_;
		++in_window_;
		if (pos_ < out_.size() && in_window_ == window) {
			waiting_ = true;
			return std::nullopt;
		}
	}
	// A delay of nothing sends the byte when it is due: holding it back
	// until "now" would leave nobody to ask for it again.
	if (f.kind == Fault::byte_late && pos_ == f.position && !late_done_) {
		// Set before the delay, or the byte would be put off again at every call.
		late_done_ = true;
		if (f.delay > 0) {
			not_before_ = t + f.delay;
			return std::nullopt;
		}
	}
	// Reached when the missing byte was the last, or when a script's frame is empty.
	if (pos_ >= out_.size()) {
		frame_done();
		return std::nullopt;
	}
	const bool paced = f.kind != Fault::ignore_flow_control && f.kind != Fault::unpaced_parity_error;
	if (pos_ == f.position && (f.kind == Fault::parity_error || f.kind == Fault::unpaced_parity_error))
		damage_ = Damage::parity;
	else if (pos_ == f.position && f.kind == Fault::framing_error)
		damage_ = Damage::framing;
	else if (pos_ == f.position && f.kind == Fault::line_break)
		damage_ = Damage::line_break;
	std::uint8_t b = out_[pos_++];
	++in_window_;
	// Tested before the window, so a frame ending on a full window doesn't wait for a flow
	// control.
	if (pos_ == out_.size()) {
		frame_done();
		if (f.kind == Fault::extra_byte)
			own_.push_front(f.extra);
	} else if (in_window_ == window && paced) {
		waiting_ = true;
	}
	return emit(t, b);
}

std::optional<std::uint8_t> SccPeer::next_byte(Nanos t)
{
	damage_ = Damage::none;
	switch (state_) {
	case State::reset: return std::nullopt;
	case State::booting:
		if (t < boot_until_)
			return std::nullopt;
		own_.insert(own_.end(), startup.begin(), startup.end());
		state_ = State::listening;
		break;
	case State::babbling:
		// The frame first, then anything at all.
		if (pos_ < out_.size())
			return emit(t, out_[pos_++]);
		return emit(t, babble_next_++);
	case State::answering: return next_frame_byte(t);
	case State::listening: break;
	}
	if (!own_.empty()) {
		std::uint8_t b = own_.front();
		own_.pop_front();
		return emit(t, b);
	}
	// The same instant that wakeup() returns, so a call at exactly that time completes the
	// command. The nested call finds command_ empty and can't recurse further.
	if (!command_.empty() && !line_busy_ && t >= last_rx_ + command_gap) {
		complete_command(t);
		return next_byte(t);
	}
	return std::nullopt;
}

std::optional<Nanos> SccPeer::wakeup() const
{
	switch (state_) {
	case State::reset: return std::nullopt;
	case State::booting: return boot_until_;
	case State::babbling: return Nanos{0};
	case State::answering:
		// Only received() or a reset can end this wait, so there is no time to give.
		if (waiting_)
			return std::nullopt;
		return not_before_;
	case State::listening: break;
	}
	if (!own_.empty())
		return Nanos{0};
	if (!command_.empty() && !line_busy_)
		return last_rx_ + command_gap;
	return std::nullopt;
}

} // namespace sim
