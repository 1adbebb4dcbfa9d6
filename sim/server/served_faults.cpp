// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/server/served_faults.h"

#include "sim/boards/board_table.h"

#include <algorithm>
#include <cstdio>

namespace sim::server {

namespace {

// Why a fault of the UART's line cannot reach the module.
std::string from_a_socket(const char *what)
{
	// The text ends in a comma and a space, so what has to be a phrase that carries the sentence
	// on, without a capital.
	return std::string("qemu's 16550 takes the controller's bytes from a socket, as bytes, ") + what;
}

// A configuration read on a PC gives no error of its own: it reads all ones.
constexpr const char *all_ones = "all ones without an error, as a failed read gives on a PC";

} // namespace

// Built on the first call and kept until the program ends, which is why served_fault() can hand
// out pointers into it.
const std::vector<ServedFault> &served_exceptions()
{
	static const std::vector<ServedFault> table = {
		{"pelna", "parity-error", Delivery::none, from_a_socket("with no parity bit that could be wrong")},
		{"pelna", "framing-error", Delivery::none, from_a_socket("with no stop bit that could be low")},
		{"pelna", "unpaced-parity-error", Delivery::none,
		 from_a_socket("with no parity bit that could be wrong")},
		{"pelna", "wrong-format", Delivery::none,
		 from_a_socket("in no line format that could differ: the module would get them without the line "
			       "errors that a wrong format gives")},
		{"pelna", "no-uart", Delivery::machine, "qemu started without COM2"},
		{"pelna", "config-read-fails", Delivery::models, all_ones},
		{"sm", "config-read-fails", Delivery::models, all_ones},
	};
	return table;
}

// Both names must match, since config-read-fails has a row for each of two boards.
const ServedFault *served_fault(std::string_view board, std::string_view fault)
{
	const auto &t = served_exceptions();
	auto it = std::find_if(t.begin(), t.end(),
			       [&](const ServedFault &f) { return board == f.board && fault == f.fault; });
	return it == t.end() ? nullptr : &*it;
}

// A name that no table knows also comes out as models, so this cannot serve to check that a fault
// exists.
Delivery delivery(std::string_view board, std::string_view fault)
{
	const ServedFault *f = served_fault(board, fault);
	return f ? f->delivery : Delivery::models;
}

std::string deliverable_faults(std::string_view board)
{
	std::string out;
	const BoardInfo *b = board_named(board);
	// An unknown board gives the same empty string as one with nothing to deliver.
	if (!b)
		return out;
	for (const FaultRow *row : b->faults) {
		const ServedFault *f = served_fault(board, row->name);
		if (f && f->delivery == Delivery::none)
			continue;
		// The separator depends on what out holds, not on the row's index, so a refused first row
		// leaves no leading comma.
		out += (out.empty() ? "" : ", ") + row->syntax();
		if (f)
			out += std::string(" (") + f->how + ")";
	}
	return out;
}

std::string served_fault_list()
{
	std::string out;
	for (const BoardInfo &b : boards()) {
		if (b.faults.empty())
			continue;
		out += std::string(b.kind) + " (" + b.name + "), served:\n";
		// Held back per board, so that the refusals follow all the faults served.
		std::string refused;
		for (const FaultRow *row : b.faults) {
			const ServedFault *f = served_fault(b.name, row->name);
			if (f && f->delivery == Delivery::none) {
				refused += std::string("  ") + row->name + ": not served: " + f->how + "\n";
				continue;
			}
			char line[256];
			// Syntax shorter than 24 characters is padded to align the help; longer syntax pushes
			// it right. The note is appended to out directly, outside line's limit of 255
			// characters.
			std::snprintf(line, sizeof line, "  %-24s %s", row->syntax().c_str(), row->help);
			out += line;
			if (f)
				out += std::string(" (") + f->how + ")";
			out += "\n";
		}
		out += refused;
	}
	return out;
}

} // namespace sim::server
