// SPDX-License-Identifier: MIT OR GPL-2.0
// What glentctl talks to: the module's character device, real or simulated.
//
// Every call reports what the device returned or the errno it failed with;
// a simulated board also reports when the call ran on its virtual clock and
// the kernel log lines the module wrote meanwhile.
#pragma once

#include "hex.h"

#include "sim/boards/board_table.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glentctl {

struct KernelLine {
	static constexpr int default_level = -1;
	std::uint64_t time_ns;
	int level;        // from a leading "<N>", else default_level
	std::string raw;  // as the module printed it, "<N>" included
	std::string text; // without the "<N>"
};

struct Outcome {
	long result = 0; // the call's return value when it succeeded
	int error = 0;   // the errno when it failed, else 0
	Bytes data;      // read: the bytes handed back
	// When the call began and how long it took: virtual time on a simulated
	// board, the monotonic clock from glentctl's start on a real device.
	std::optional<std::uint64_t> start_ns, length_ns;
	bool timed_out = false;   // interrupted at its deadline (the error is then EINTR)
	bool interrupted = false; // ended by SIGINT (the error is then EINTR)
	bool log_read = false;    // the kernel's lines were looked for: log is all of them
	std::vector<KernelLine> log;

	bool ok() const { return error == 0; }
};

class Device {
public:
	virtual ~Device() = default;
	virtual std::string path() const = 0;
	// The board that answers, which decides how the bytes of a read are
	// taken apart: never null, sim::no_board() when it is not known.
	virtual const sim::BoardInfo *board() const = 0;
	virtual Outcome open() = 0;
	virtual Outcome write(const Bytes &bytes) = 0;
	virtual Outcome read(std::size_t len) = 0;
	virtual void close() = 0;
	// Waits between two rounds of a run.
	virtual void pause(std::uint64_t ns) = 0;
	// Why the kernel's lines cannot be shown, in one line; empty when they can.
	virtual std::string log_problem() const { return ""; }
};

struct RealDeviceSettings {
	std::string path;
	const sim::BoardInfo *board;             // how to read its answers (none: by their shape)
	std::optional<std::uint64_t> timeout_ns; // a call still blocked after it is interrupted
	bool kernel_log = true;                  // the kernel's lines from /dev/kmsg under each call
};

// A character device node through plain POSIX calls.
std::unique_ptr<Device> make_real_device(const RealDeviceSettings &settings);

// Whether path may be used as the device: the empty string when it is glent's
// node; else a warning (a character device that is not misc 10:3 named
// glent) or, with refused set, why it cannot be (not a character device).
// A path that does not exist is left to the open, which names its errno.
std::string check_device_node(const std::string &path, bool &refused);

// Whose character device path is when it is not glent's: "the character
// device 5:0 of /dev/tty, /dev/console (/proc/devices)", the driver named
// where the kernel lists it; "" for glent's node, or for anything else.
std::string node_owner(const std::string &path);

} // namespace glentctl
