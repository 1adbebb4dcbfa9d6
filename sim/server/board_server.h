// SPDX-License-Identifier: MIT OR GPL-2.0
// A whole simulated board served to qemu: the board's LPC bridge as a PCI
// function over vfio-user (its GPIO block as a 64-byte I/O BAR, GPIOBASE
// reading back where the firmware put the BAR), and the same models that the
// simulated host runs behind it, on a clock that follows the host's
// monotonic time.
//
// The I2C board: the ICH9R's bridge (8086:2916) with its GPIO block, the
// I2C bus on it, the controller at 0x71 and the bus analyser.  The UART
// board: the 6300ESB's bridge (8086:25A1) with its GPIO block, whose
// direction and reset lines go to the serial controller model, which talks
// on qemu's second serial port through a chardev socket (the guest's 16550
// is qemu's own).  Both boards at once: two bridges, two vfio-user devices.
// The UART board without its bridge: the controller alone, never reset, with
// no direction line.
//
// Time: before each message from qemu the clock is moved to the host's now,
// running every model event due on the way at its own time, and the poll
// loop wakes for the next event when nothing arrives first.  What qemu
// writes to the serial socket before a port access reaches the controller
// before that access: the socket is drained before each message is handled.
//
// Every bridge also answers a test register in configuration space, which
// the chipset leaves unused (TestRegister, bridge_function.h): a line of
// text written there sets the controller's fault mode or answers, clears
// the records, or asks for the findings (command()).  Tests in the guest use
// it; so can a person.
//
// A bridge serves one client at a time (a second one is turned away); one
// that goes may come back and finds the board as it left it, as a reset
// of qemu's machine does (DEVICE_RESET: the bridge and its GPIO block as at
// power-on).  Each client's replies wait in its own queue, so one that stops
// reading them holds up nobody else.  The server serves until a signal
// (SIGTERM, SIGINT) ends it, or with Options::once until every socket has
// had its client and none is left.
#pragma once

#include "sim/boards/pelna/pelna_board.h"
#include "sim/boards/sm/sm_board.h"
#include "sim/host/machine.h"
#include "sim/server/serial_end.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::server {

struct Options {
	std::string sm_socket;           // the I2C board's bridge, served here
	std::string pelna_socket;        // the UART board's bridge
	std::string serial_socket;       // the UART board's controller, qemu's second serial port
	std::string vcd;                 // the board's lines, written when the server ends
	std::string report;              // the findings, written when the server ends
	std::vector<std::string> faults; // NAME[:ARG...] of a board's fault table, from the start
	bool once = false;               // ends when every socket has had its client and all have gone
};

class BoardServer {
public:
	explicit BoardServer(const Options &options);
	~BoardServer();
	BoardServer(const BoardServer &) = delete;
	BoardServer &operator=(const BoardServer &) = delete;

	// What is wrong with the options, before anything is bound or served
	// (nothing to serve, a path no socket can have, a directory that is not
	// there, a fault the served board cannot show); empty when nothing is.
	std::string check() const;

	// Checks the options, sets the faults, listens on every socket, then
	// serves until a signal asks it to stop (with Options::once: until every
	// socket has had its client and all have gone), and writes the VCD and
	// the report.  Exit status: 0; 2 when check() finds a problem, before
	// any socket exists; 1 when a socket could not be set up (another server
	// listens on its path: EADDRINUSE) or a file not written.
	int run();

	// A line of the test register, for the board named: "sm" or "pelna".
	bool command(const std::string &board, const std::string &line, std::string &reply);
	// What the models found since the last clear, one "key=value" list per board.
	std::string findings(const std::string &board) const;

private:
	struct Served;
	Nanos host_now() const;
	// Moves the clock to the host's now, running what is due, and takes
	// what qemu wrote to the serial socket.
	void sync();
	bool set_fault(const std::string &board, const std::string &text, std::string &reply);
	// The board of the served ones whose table has the fault text names,
	// with the fault's row, or the reason none can show it.
	std::string fault_board(const std::string &text, std::string &reason) const;
	void answer_next_read();

	Options options_;
	Machine machine_;
	Nanos start_ = 0;
	std::unique_ptr<SmBoard> sm_;
	std::unique_ptr<PelnaBoard> pelna_;
	std::unique_ptr<SerialEnd> serial_;
	// The I2C controller's answer by the command last written: what the
	// scenario files' "answer COMMAND with ANSWER" lines ask.
	std::map<std::vector<std::uint8_t>, std::array<std::uint8_t, 4>> i2c_answers_;
	std::array<std::uint8_t, 4> i2c_default_answer_{};
	std::size_t i2c_seen_ = 0;
	std::vector<std::unique_ptr<Served>> served_;
	std::vector<std::string> errors_; // protocol errors and the like, for the report
};

} // namespace sim::server
