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

// Which board answers: decides how the bytes of a read are taken apart.
// Never null; sim::no_board() when it is not known.
using Board = const sim::BoardInfo *;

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
	std::optional<std::uint64_t> start_ns, length_ns; // virtual time, simulated boards only
	std::vector<KernelLine> log;

	bool ok() const { return error == 0; }
};

class Device {
public:
	virtual ~Device() = default;
	virtual std::string path() const = 0;
	virtual Board board() const = 0;
	virtual Outcome open() = 0;
	virtual Outcome write(const Bytes &bytes) = 0;
	virtual Outcome read(std::size_t len) = 0;
	virtual void close() = 0;
};

// A character device node; board says how to read its answers (none: by their shape).
std::unique_ptr<Device> make_real_device(const std::string &path, Board board);

} // namespace glentctl
