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

// glentctl's own output could not be written: what it was, and the errno.
struct OutputFailed {
	std::string what;
	int error;
};

// What has been printed must have reached its file before the run goes on:
// a result nobody can read is no result.  OutputFailed when it cannot be.
void flush(std::ostream &out, const std::string &what = "standard output");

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

// "write", "read": as the messages name an operation.
const char *op_name(Op op);

// Where the kernel's lines of a call are, for the hints that point at them.
struct LogPlace {
	bool simulated = false; // the simulated kernel's: no dmesg has them
	bool json = false;      // in the call's object, not printed above
	bool shown = true;      // not left out by --quiet-log
};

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
	// How it was judged: the script line it came from, what that line
	// expects it to give and whether it did, the --timeout it ran past.
	std::string where;                   // "FILE:LINE", or ""
	std::optional<std::string> expected; // as the line says it
	bool matched = false;
	std::string late;     // "0.5 s": ran to its end, past --timeout; "" when in time
	std::string hint;     // a failure's likely meaning, for the JSON object
	bool show_log = true; // its kernel lines printed with it (no --quiet-log)
};

// A write that returned a count between 0 and the command's length: the
// device took part of the command.  The module returns 0 for a whole one.
bool short_write(const Operation &operation);
// The call failed: an errno, or a short write.
bool failed(const Operation &operation);

void print_text(std::ostream &out, const Operation &operation, const sim::BoardInfo *board);
void print_json(std::ostream &out, const Operation &operation, const sim::BoardInfo *board);

// What a failed operation most likely means here, pointing at its kernel
// lines where they are; "" when there is nothing to add.
std::string failure_hint(const Operation &operation, const sim::BoardInfo *board, const LogPlace &log);
// The line on standard error for a failed operation: what failed, the
// errno's name and text, and the hint.
std::string failure_message(const Operation &operation, const sim::BoardInfo *board, const LogPlace &log);
// The exit status a failed operation gives the run (see cli.h).
int failure_status(const Operation &operation, const sim::BoardInfo *board);

// The JSON stream's last object: the run's exit status and why.
void print_exit_json(std::ostream &out, int status, const std::string &reason);

// A JSON string literal.
std::string json_string(const std::string &s);
// Virtual nanoseconds as milliseconds, to the nanosecond: "1300.073250".
std::string millis(std::uint64_t ns);
// The same to the microsecond, as a person reads it: "1300.073".
std::string short_millis(std::uint64_t ns);

} // namespace glentctl
