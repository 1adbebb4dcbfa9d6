// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl's command line: the commands, the options and the exit statuses.
#pragma once

#include "device.h"
#include "sim_device.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace glentctl {

// What a run's exit status says, sorted by whose the cause is.
enum ExitStatus {
	exit_ok = 0,
	exit_failure = 1,    // glentctl itself: its output, the trace file, the simulated module
	exit_usage = 2,      // what it was given: the command line, a script, a call's arguments
	exit_device = 3,     // the device: cannot be opened, is not a character device, refused a call
	exit_exchange = 4,   // the exchange with the controller failed
	exit_unexpected = 5, // a script's step did not give what the script expects
	exit_timeout = 6,    // a call took longer than --timeout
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
	bool takes_bytes;      // the command's bytes as HEX... (at least one argument; "" is no bytes)
	bool takes_len;        // --len N, the read buffer's size
	std::vector<Call> calls; // what runs, in order; the first that fails ends the run
};

// Every command, in the order help lists them.
const std::vector<Command> &commands();
// The command of that name, or null.
const Command *command_named(const std::string &name);

// The usage lines, as --help, README.md and glentctl(1) show them.
std::vector<std::string> usage_lines();

// What a script expects of a step's last call ("=> 0", "=> EPERM",
// "=> 6 80 01 02 01 02 86"): its result, or its errno, and a read's bytes.
struct Expectation {
	int error = 0;             // the errno, or 0: the call succeeds
	long result = 0;           // when it succeeds
	std::optional<Bytes> data; // a read's bytes, when given
	std::string text;          // as the script says it
};

// One operation of a run: a command with its arguments.  A run makes them
// in order on one open device (one simulated host).
struct Step {
	const Command *command = nullptr;
	Bytes bytes;                // the command's bytes, when it takes them
	std::size_t read_len = 260; // every read the command makes
	std::string where;          // "FILE:LINE" for a step from a script, else ""
	std::optional<Expectation> expect;
};

struct Options {
	std::vector<Step> steps;
	// A script's answer lines.  A simulated controller is told them; a real
	// one is not: they say what the script expects it to answer.
	std::vector<Answer> answers;
	bool controller_table = false; // only print what the controller is sent and is to answer
	bool keep_going = false; // after a failed step, go on with the next
	bool raw = false;        // only the bytes each read hands back
	bool json = false;
	bool quiet_log = false;  // no kernel lines under the calls
	bool force = false;      // a device node that is not glent's is used all the same
	std::string device = "/dev/glent";
	Board decode_as = &sim::no_board(); // a real device's board, when told
	std::optional<SimSettings> sim; // set: a simulated host instead of the device
	bool timeline = false;
	std::string trace_path;
	unsigned long count = 1;           // rounds of the whole list of steps
	std::uint64_t interval_ns = 0;     // between two rounds
	std::optional<std::uint64_t> timeout_ns; // for each call
};

struct ParseResult {
	std::optional<Options> options; // empty: exit with status, after the text below
	int status = exit_ok;
	std::string out, err;
};

ParseResult parse_command_line(int argc, char **argv);

// Every command the steps send the controller (the writes of 1 to 260 bytes,
// each once, in order of first use), one a line, with " with ANSWER" where
// the script answers it: for a controller that ends a command by its bytes
// rather than by a pause (the kernel test's, behind an emulated UART).
std::string controller_table(const Options &o);

} // namespace glentctl
