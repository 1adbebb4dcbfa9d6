// SPDX-License-Identifier: MIT OR GPL-2.0
// A simulated exchange as a logic analyser's protocol view: one row per
// thing that happened, in virtual time, with what the module did on one side
// and what crossed the wire on the other.
//
// Built from the host's records: the calls glentctl made, the module's port
// accesses (the UART's registers by name, polls folded into one row), its
// waits (sleeps, and busy-waits of half a millisecond or more, the 1 ms
// pieces of a long wait joined), its kernel log lines, the characters on the
// serial wires from their start bits, the trace's decoded I2C frames and the
// changes of the control lines.
#pragma once

#include "sim_device.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace glentctl {

struct TimelineRow {
	std::uint64_t time; // virtual ns
	std::string module;
	std::string wire;
};

struct Timeline {
	Board board = &sim::no_board();
	std::vector<TimelineRow> rows;
	std::uint64_t end = 0;
	std::size_t port_accesses = 0;
	std::size_t busy_waits = 0, sleeps = 0;
	std::uint64_t busy_ns = 0, sleep_ns = 0;
};

Timeline build_timeline(SimDevice &device);
void print_timeline_text(std::ostream &out, const Timeline &t);
void print_timeline_json(std::ostream &out, const Timeline &t);

} // namespace glentctl
