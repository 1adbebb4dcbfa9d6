// SPDX-License-Identifier: MIT OR GPL-2.0
// What glentctl prints for each operation: a few lines for a person, or one
// JSON object per line for a program.
#pragma once

#include "device.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace glentctl {

// "EBUSY", or "errno 123" for one this table lacks.
std::string errno_name(int error);
// The C library's text for it.
std::string errno_text(int error);
// A kernel log level by name: "crit", "warning"; "default" for a line without one.
const char *level_name(int level);

// A UART response frame: two header bytes, the length N, N data bytes, one
// trailing byte.
struct Frame {
	Bytes header;
	std::uint8_t length;
	Bytes data;
	std::uint8_t trailer;
};
// The frame these bytes are, when their length byte agrees with their count.
std::optional<Frame> as_frame(const Bytes &bytes);

enum class Op { load, open, reopen, write, read };

struct Operation {
	Operation(Op op, const Outcome &outcome, std::string subject)
	    : op(op), outcome(outcome), subject(std::move(subject))
	{}

	Op op;
	const Outcome &outcome;
	std::string subject;     // the board (load), the path (open), the bytes (write), the length (read)
	Bytes sent;              // write
	std::size_t len = 0;     // read
	unsigned long round = 0; // of --count, from 1; 0: a run of one round
};

// A write that returned a count between 0 and the command's length: the
// device took part of the command.  The module returns 0 for a whole one.
bool short_write(const Operation &operation);
// The call failed: an errno, or a short write.
bool failed(const Operation &operation);

void print_text(std::ostream &out, const Operation &operation, Board board);
void print_json(std::ostream &out, const Operation &operation, Board board);

// The line on standard error for a failed operation: what failed, the
// errno's name and text, and what it most likely means here.
std::string failure_message(const Operation &operation, Board board);
// The exit status a failed operation gives the run (see cli.h).
int failure_status(const Operation &operation, Board board);

// A JSON string literal.
std::string json_string(const std::string &s);
// Virtual nanoseconds as milliseconds, to the nanosecond: "1300.073250".
std::string millis(std::uint64_t ns);
// The same to the microsecond, as a person reads it: "1300.073".
std::string short_millis(std::uint64_t ns);

} // namespace glentctl
