// SPDX-License-Identifier: MIT OR GPL-2.0
// The boards, as data: one row each, read by the simulated host's users
// (glentctl, the fuzz target, the benchmarks) wherever they name a board,
// list the boards, take a board's answers apart, explain a failure on it, or
// show its lines in a timeline or a trace.  Nothing else in glentctl knows a
// board: what a row says is all it has.
//
// A board is its folder here (the board, its adapter for the tools, its
// GTKWave save file) and its row in board_table.cpp.  A board from outside
// the tree, a test's own, adds its row with a BoardRegistration.
#pragma once

#include "sim/host/host.h"
#include "sim/models/fault_mode.h"
#include "sim/models/serial_line.h"

#include <cstddef>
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
	by_shape, // a board not known: an answer of a fixed-size board's size is one, else a frame if they are one
	frame,    // a response frame: 2 header bytes, the length N, N data bytes, 1 trailing byte
	fixed,    // every answer the same number of bytes (AnswerShape::size)
};

// What a read on the board hands back, and the limits the module sets there.
struct AnswerShape {
	Answers kind = Answers::by_shape;
	// frame: a read hands back the frame the last write stored; the most of
	// one the module keeps.
	std::size_t longest = 0;
	// fixed: every read is a new answer of this many bytes, and a read with
	// a smaller buffer fails with EINVAL.
	std::size_t size = 0;
	const char *answerer = ""; // fixed: who answers, in messages ("the I2C controller")
	// The longest command the module sends; a longer write fails with
	// EINVAL.  0: the module takes any.
	std::size_t longest_command = 0;
};

// A control line's two levels, as a timeline explains a change.
struct LineMeaning {
	const char *line; // "uart.reset": its scope and name in the trace
	const char *low;  // "controller held in reset"
	const char *high; // "controller runs"
};

// How the board's lines are shown.
struct TraceView {
	const char *signals = "";          // how its traced lines decode (a VCD comment); empty: nothing to decode
	const char *wire_heading = "wire"; // the timeline's wire column
	// The module's 16550, whose register accesses the timeline names; 0: none.
	std::uint16_t uart_base = 0;
	// Lines that the timeline shows as what they carry (characters, decoded
	// I2C, the ACK handovers that it explains), not as levels: "uart.tx".
	std::vector<const char *> decoded;
	std::vector<LineMeaning> lines;
};

struct BoardInfo {
	const char *name;                  // as --sim and --board take it, and as JSON names it
	std::vector<const char *> aliases; // other names a user may type for it
	const char *kind;                  // "UART board", in help and messages
	const char *simulated;             // "the simulated UART board", in output
	BoardFlags flags;                  // what the host kernel exports for it
	Link link;
	AnswerShape answers;
	TraceView trace;
	// Its default controller's fault modes; empty without a controller.
	std::vector<const FaultRow *> faults;
	// Builds the board on host, flags set; null for a board of flags alone.
	std::unique_ptr<Board> (*attach)(Host &host);

	bool has_controller() const { return attach != nullptr; }
	// The names a user may type: the name, then the aliases.
	std::vector<std::string> names() const;
};

// Every board, the host with neither flag first, then the tree's boards,
// then those registered.
const std::vector<BoardInfo> &boards();
// By name or alias; null when none is called that.
const BoardInfo *board_named(std::string_view name);
// The host with neither board flag: also what a board not known is taken as.
const BoardInfo &no_board();
// The longest command the module sends on any board: what a command is held
// to where the board is not known.
std::size_t longest_command();

// Adds a row at the end of boards(), as a static object of the program that
// wants it, so that the row is there before anything reads the table.
struct BoardRegistration {
	explicit BoardRegistration(BoardInfo row);
};

} // namespace sim
