// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl's command line: its options, checked, and the steps to run.
#pragma once

#include "commands.h"
#include "device.h"
#include "script.h"
#include "sim_device.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace glentctl {

// One operation of a run: a command with its arguments.  A run makes them
// in order on one open device (one simulated host).
struct Step {
	const Command *command = nullptr;
	Bytes bytes;                             // the command's bytes, when it takes them
	std::size_t read_len = default_read_len; // every read the command makes
	std::string where;                       // "FILE:LINE" for a step from a script, else ""
	std::optional<Expectation> expect;
};

struct Options {
	std::vector<Step> steps;
	// A script's answer lines.  A simulated controller is told them; a real
	// one is not: they say what the script expects it to answer.
	std::vector<Answer> answers;
	bool controller_table = false; // only print what the controller is sent and is to answer
	bool shell = false;            // commands typed a line at a time (glentctl shell)
	bool keep_going = false;       // after a failed step, go on with the next
	bool raw = false;              // only the bytes each read hands back
	bool json = false;
	bool quiet_log = false; // no kernel lines under the calls
	bool force = false;     // a device node that is not glent's is used all the same
	std::string device = "/dev/glent";
	const sim::BoardInfo *decode_as = &sim::no_board(); // a real device's board, when told
	std::optional<SimSettings> sim;                     // set: a simulated host instead of the device
	bool timeline = false;
	std::string trace_path;
	unsigned long count = 1;                 // rounds of the whole list of steps
	std::uint64_t interval_ns = 0;           // between two rounds
	std::optional<std::uint64_t> timeout_ns; // for each call
};

struct ParseResult {
	std::optional<Options> options; // empty: exit with status, after the text below
	int status = exit_ok;
	std::string out, err;
};

ParseResult parse_command_line(int argc, char **argv);

// Typed steps checked (their bytes, their --len) and added to steps; what is
// wrong with the first bad one otherwise, after its "FILE:LINE: ".
std::optional<std::string> checked_steps(const std::vector<TypedStep> &typed, std::vector<Step> &steps);

// Every command the steps send the controller (the writes of at least one
// byte that reach it, each once, in order of first use), one a line, with " with ANSWER" where
// the script answers it: for a controller that ends a command by its bytes
// rather than by a pause (the kernel test's, behind an emulated UART).
std::string controller_table(const Options &o);

} // namespace glentctl
