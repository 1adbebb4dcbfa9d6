// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl's commands and exit statuses, as tables: the parser, the help,
// the completion and the run are built from them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace glentctl {

// A read's buffer: the largest a command takes, and the one it has unless
// told (it holds the longest frame the UART board stores).
constexpr std::size_t max_read_len = 65536;
constexpr std::size_t default_read_len = 260;

// What a run's exit status says, sorted by whose the cause is.
enum ExitStatus {
	exit_ok = 0,
	exit_failure = 1,    // glentctl itself: its output, the trace file, the simulated module
	exit_usage = 2,      // what it was given: the command line, a script, a call's arguments
	exit_device = 3,     // the device: cannot be opened, is not a character device, refused a call
	exit_exchange = 4,   // the exchange with the controller failed
	exit_unexpected = 5, // a script's step did not give what the script expects
	exit_timeout = 6,    // a call took longer than --timeout
	// SIGINT ended the run, as a shell reports a command that a signal ended
	// (128 + the signal's number); the summary is printed first.
	exit_interrupted = 130,
};

// The exit statuses as --help lists them, one row each.
struct ExitRow {
	int status;
	const char *meaning;
};
const std::vector<ExitRow> &exit_rows();

// A call on the device that a command makes.
enum class Call { write, read, reopen };

// One of glentctl's commands: a row of the table that the parser, the help,
// the completion and the run are built from.  A new command is a new row.
struct Command {
	const char *name;
	const char *arguments; // as the help shows them: "HEX...", "[--len N]"
	const char *help;      // what it does, after the arguments
	struct Example {
		const char *line; // a whole command line
		const char *what; // what it does
	};
	std::vector<Example> examples; // help's list; the last one also under the command's own help
	bool takes_bytes;              // the command's bytes as HEX... (at least one argument; "" is no bytes)
	bool takes_len;                // --len N, the read buffer's size
	std::vector<Call> calls;       // what runs, in order; the first that fails ends the run
};

// Every command, in the order help lists them.
const std::vector<Command> &commands();
// The command of that name, or null.
const Command *command_named(const std::string &name);
// "send, write, read, reopen".
std::string command_names();

} // namespace glentctl
