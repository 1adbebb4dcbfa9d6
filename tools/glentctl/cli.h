// glentctl's command line: the commands, the options and the exit statuses.
#pragma once

#include "device.h"
#include "sim_device.h"

#include <optional>
#include <string>

namespace glentctl {

enum ExitStatus {
	exit_ok = 0,
	exit_failure = 1,  // glentctl itself: the trace file, the simulated module
	exit_usage = 2,    // the command line, hex that is not hex
	exit_device = 3,   // the device refused the call: EBUSY, ENOENT, EINVAL, EFAULT, ...
	exit_exchange = 4, // the exchange with the controller failed: EPERM
};

enum class Command { send, write, read };

struct Options {
	Command command = Command::send;
	Bytes bytes;              // send, write
	std::size_t read_len = 260; // read, and the read half of send
	std::string device = "/dev/glent";
	Board decode_as = Board::none; // a real device's board, when told
	std::optional<SimSettings> sim; // set: a simulated host instead of the device
	bool json = false;
	bool timeline = false;
	std::string trace_path;
};

struct ParseResult {
	std::optional<Options> options; // empty: exit with status, after the text below
	int status = exit_ok;
	std::string out, err;
};

ParseResult parse_command_line(int argc, char **argv);

} // namespace glentctl
