// SPDX-License-Identifier: MIT OR GPL-2.0
// The boards, as data: one row each, read by the simulated host's users
// (glentctl, the fuzz target, the benchmarks) wherever they name a board,
// list the boards, or take a board's answers apart.
//
// Adding a board is a board file beside the others, the models it needs, a
// row in board_table.cpp with its adapter, and tests.
#pragma once

#include "sim/host/host.h"
#include "sim/models/fault_mode.h"
#include "sim/models/serial_line.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A board attached to a host, as a tool drives it whatever the link.
class Board {
public:
	using Bytes = std::vector<std::uint8_t>;

	virtual ~Board() = default;
	// The controller's answer from now on (its shape: BoardInfo::answers).
	virtual void answer_with(const Bytes &answer) = 0;
	// Before each write on the device, with the command it carries.
	virtual void before_write(const Bytes &) {}
	// A row of the controller's fault table (BoardInfo::faults).
	virtual void set_fault(const FaultChoice &choice) = 0;
	// The serial wires, module's side first, where the link has them.
	virtual std::vector<const SerialWire *> wires() const { return {}; }
	// How long what is still on the wire takes to finish after a call returns.
	virtual Nanos drain_time() const { return 0; }
};

// The link between the module and the controller.
enum class Link : std::uint8_t { none, uart, i2c };

// How the bytes of a read are taken apart.
enum class Answers : std::uint8_t {
	by_shape, // a board not known: 4 bytes are an I2C answer, else a frame if they are one
	frame,    // a UART response frame: 2 header bytes, the length N, N data bytes, 1 trailing byte
	four,     // the I2C controller's 4-byte answer
};

struct BoardInfo {
	const char *name;                 // as --sim and --board take it, and as JSON names it
	std::vector<const char *> aliases; // other names a user may type for it
	const char *kind;                 // "UART board", in help
	const char *simulated;            // "the simulated UART board", in output
	BoardFlags flags;                 // what the host kernel exports for it
	Link link;
	Answers answers;
	const char *signals;      // how its traced lines decode (a VCD comment); empty: nothing to decode
	const char *wire_heading; // the timeline's wire column
	// Its default controller's fault modes; empty without a controller.
	std::vector<const FaultRow *> faults;
	// Builds the board on host, flags set; null for a board of flags alone.
	std::unique_ptr<Board> (*attach)(Host &host);

	bool has_controller() const { return attach != nullptr; }
	// The names a user may type: the name, then the aliases.
	std::vector<std::string> names() const;
};

// Every board, the host with neither flag first.
const std::vector<BoardInfo> &boards();
// By name or alias; null when none is called that.
const BoardInfo *board_named(std::string_view name);
// The host with neither board flag: also what a board not known is taken as.
const BoardInfo &no_board();

} // namespace sim
