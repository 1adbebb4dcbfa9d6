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
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace glentctl {

// A row is of one side: what the module did, or what crossed the wire.
struct TimelineRow {
	TimelineRow(std::uint64_t time, bool wire, std::string kind, std::string text)
	    : time(time), wire(wire), kind(std::move(kind)), text(std::move(text))
	{}

	std::uint64_t time; // virtual ns
	bool wire = false;  // the wire's side, else the module's
	// What it is: on the module's side "call" and "return" (glentctl's),
	// "put" (in THR) and "take" (from RBR) with their byte, "poll",
	// "setup", "registers", "sleep", "busy_wait", "printk" with its level,
	// "repeat", "work" (the module's work item begins or returns); on the
	// wire's side "tx" and "rx" with their byte, "line" (a
	// control line's change) and "decoded" (a decoder's item).
	std::string kind;
	std::string text;                 // as the text table shows it
	std::optional<std::uint8_t> byte; // put, take, tx, rx
	std::string line, state;          // a line's change: "uart.reset", "low", "high" or "released"
	std::optional<int> level;         // printk's, when the line has one
};

struct Timeline {
	const sim::BoardInfo *board = &sim::no_board();
	std::vector<TimelineRow> rows;
	std::uint64_t end = 0;
	std::size_t port_accesses = 0;
	std::size_t busy_waits = 0, sleeps = 0;
	std::uint64_t busy_ns = 0, sleep_ns = 0;
};

Timeline build_timeline(SimDevice &device);
// columns: the width to fit (from COLUMNS or the terminal), 0 for the
// default layout.
void print_timeline_text(std::ostream &out, const Timeline &t, std::size_t columns = 0);
// The width of standard output's terminal: COLUMNS when set, else the
// terminal's own; 0 when it is no terminal.
std::size_t output_columns();
void print_timeline_json(std::ostream &out, const Timeline &t);

} // namespace glentctl
