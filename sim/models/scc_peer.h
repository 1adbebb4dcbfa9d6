// SPDX-License-Identifier: MIT OR GPL-2.0
// The controller's half of the SCC exchange, apart from any line.
//
// It is fed the bytes it receives and asked for the bytes it sends, each at
// a time in nanoseconds that the caller keeps (virtual time on the simulated
// board, a monotonic clock in a program on a socket).  It knows nothing of
// bit times, GPIO or ports, so it runs the same behind the simulated UART
// and behind a real kernel's UART under an emulator, where there is no reset
// or direction line at all.
//
// The protocol, as the controller sees it:
//   - a command is the bytes received while it listens; it is complete after
//     the line has been idle for command_gap, or at once when the bytes
//     received so far are a command that a script marks as complete by length;
//   - the answer is one frame: two header bytes, the length N, N data bytes,
//     one trailing byte (L = N + 4), sent back to back in windows of eight
//     bytes counted from the first header byte; each later window goes only
//     after the flow-control byte 0x64 has been received;
//   - a command never begins with 0x64: a 0x64 outside a command is flow
//     control, owed for the last frame or stray;
//   - any other byte while a frame is still going out ends that frame and
//     begins a new command.
//
// Driving it:
//   received(t, b)   a whole byte arrived at t;
//   line_busy(t)     a character began to arrive (where the line shows it),
//                    so that the gap between command bytes is not mistaken
//                    for the end of the command;
//   next_byte(t)     the transmitter is free at t: the byte to start now, if
//                    any;
//   wakeup()         when to ask next_byte again if nothing arrives first (a
//                    time at or before now means at once).
//   hold_in_reset(t), release_reset(t)  the reset line, where there is one.
#pragma once

#include "sim/host/clock.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace sim {

class SccPeer {
public:
	using Bytes = std::vector<std::uint8_t>;

	static constexpr std::uint8_t flow_control_byte = 0x64;
	static constexpr std::size_t window = 8;

	// A frame around data (at most 255 bytes).
	static Bytes frame(std::uint8_t h0, std::uint8_t h1, const Bytes &data, std::uint8_t trailer);
	// The answer to a command that no script names: header 0x80 0x01, the
	// command echoed as data (its first 255 bytes), and the low byte of the
	// sum of every byte before it as the trailing byte.
	static Bytes default_frame(const Bytes &command);
	// Flow-control bytes the module sends for a frame of L bytes.
	static std::size_t flow_controls_for(std::size_t frame_length)
	{
		return frame_length ? (frame_length - 1) / window : 0;
	}

	// Answers command with frame.  by_length: the command is complete as
	// soon as its bytes are in, without waiting for the idle gap.
	void script(Bytes command, Bytes frame, bool by_length = false);
	void clear_scripts() { scripts_.clear(); }

	enum class Fault : std::uint8_t {
		none,
		silent,               // takes commands, never answers
		first_byte_late,      // the frame starts delay late
		byte_late,            // the byte at position goes delay late, the rest behind it
		byte_missing,         // the byte at position is never sent (its window counts it)
		extra_byte,           // one more byte, extra, right after the frame
		ignore_flow_control,  // the whole frame back to back, no waiting for 0x64
		babble,               // the frame, then bytes without end until reset
		parity_error,         // the byte at position goes out with its parity bit wrong
		framing_error,        // the byte at position goes out with its stop bit low
		unpaced_parity_error, // ignore_flow_control and parity_error at once: the byte at
				      // position waits in the UART while the module sends 0x64
		line_break, // the byte at position goes out as a break: the line low throughout
	};
	struct FaultMode {
		Fault kind = Fault::none;
		std::size_t position = 0;
		Nanos delay = 0;
		std::uint8_t extra = 0x00;
	};
	FaultMode fault; // applies to every answer from the next command on

	// Idle time on the line that ends a command: a little under one
	// character time of silence beyond the gaps between a command's bytes
	// (0.37 ms at 9600 baud when the module sends a byte every 1.5 ms).
	Nanos command_gap = us(1000);
	// Output after each release from reset, startup_delay after it.
	Bytes startup{0x00, 0x52, 0x44, 0x59};
	Nanos startup_delay = ms(20);
	// Time from a command's completion to its frame's first byte, and from
	// a flow-control byte to the next window: how long the controller takes
	// to turn its transceiver towards the module.
	Nanos answer_delay = 0;
	Nanos window_delay = 0;

	// Bytes to send of the controller's own accord, when no frame is going out.
	void inject(const Bytes &bytes);

	void hold_in_reset(Nanos t);
	void release_reset(Nanos t);
	void line_busy(Nanos t);
	void received(Nanos t, std::uint8_t byte);
	std::optional<std::uint8_t> next_byte(Nanos t);
	std::optional<Nanos> wakeup() const;
	// How the line is to spoil the byte that next_byte last gave, if at all:
	// the protocol knows which byte, the line around it how.
	enum class Damage : std::uint8_t { none, parity, framing, line_break };
	Damage damage() const { return damage_; }

	enum class State : std::uint8_t { reset, booting, listening, answering, babbling };
	State state() const { return state_; }

	struct Command {
		Nanos complete;
		Bytes bytes;
		Bytes frame; // what it answered; empty when silent
	};
	struct Sent {
		Nanos time;
		std::uint8_t byte;
	};
	const std::vector<Command> &commands() const { return commands_; }
	const std::vector<Sent> &sent() const { return sent_; }
	// Forgets the commands and the bytes sent (the counts below stay).
	void clear_records()
	{
		commands_.clear();
		sent_.clear();
	}
	// Flow-control bytes taken as such, and 0x64s that no frame was owed.
	std::size_t flow_controls() const { return flow_controls_; }
	std::size_t stray_flow_controls() const { return stray_flow_controls_; }
	// Frames cut short by a new command.
	std::size_t abandoned() const { return abandoned_; }

private:
	struct Script {
		Bytes command;
		Bytes frame;
		bool by_length;
	};

	void complete_command(Nanos t);
	void frame_done();
	std::optional<std::uint8_t> next_frame_byte(Nanos t);
	std::optional<std::uint8_t> emit(Nanos t, std::uint8_t b);

	std::vector<Script> scripts_;
	State state_ = State::listening;
	Nanos boot_until_ = 0;
	std::deque<std::uint8_t> own_; // start-up and injected output

	Bytes command_;
	bool line_busy_ = false;
	Nanos last_rx_ = 0;

	Bytes out_;
	std::size_t pos_ = 0;
	std::size_t in_window_ = 0;
	bool waiting_ = false; // for a flow-control byte
	Nanos not_before_ = 0;
	bool late_done_ = false;
	FaultMode answering_fault_;
	std::size_t owed_ = 0; // flow-control bytes the module will still send
	std::uint8_t babble_next_ = 0;
	Damage damage_ = Damage::none;

	std::vector<Command> commands_;
	std::vector<Sent> sent_;
	std::size_t flow_controls_ = 0;
	std::size_t stray_flow_controls_ = 0;
	std::size_t abandoned_ = 0;
};

} // namespace sim
