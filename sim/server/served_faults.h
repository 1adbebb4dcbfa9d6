// SPDX-License-Identifier: MIT OR GPL-2.0
// Which of a board's fault modes (its row's faults in the board table) the
// board shows when it is served to qemu, and how.
//
// Served, the board's models act out most faults as they do on the
// simulated host.  What they cannot reach is the module's 16550, which is
// qemu's: it takes the controller's bytes from a socket, as bytes, with no
// bits on a line that could be wrong.  So a fault of the UART's line is
// refused, and a fault of the UART itself is one of the machine that qemu
// is started as.  The table lists those rows, and those the models show in
// a way of their own; the server's refusals, its list of faults
// (--list-faults) and the virtual board's help come from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim::server {

enum class Delivery : std::uint8_t {
	models,  // the server's models act it out
	machine, // qemu's machine is started without a part: ServedFault::how says which
	none,    // qemu cannot show it: ServedFault::how says why
};

struct ServedFault {
	const char *board; // as the board table names it
	const char *fault; // a row of its fault table
	Delivery delivery;
	std::string how; // how it shows, or why it cannot
};

// The rows not acted out by the models as on the simulated host.
const std::vector<ServedFault> &served_exceptions();
// How board's fault (a name of its fault table) is delivered served.
Delivery delivery(std::string_view board, std::string_view fault);
// The row of the table for it; null where the models act it out.
const ServedFault *served_fault(std::string_view board, std::string_view fault);
// The faults the served board shows, as --fault takes them, comma-separated
// ("absent, nack-at-byte[:K], ..."), a machine fault with its note.
std::string deliverable_faults(std::string_view board);
// The whole list for people: every board that has faults, each fault with
// its help and how it is shown, then those it refuses with the reason.
std::string served_fault_list();

} // namespace sim::server
