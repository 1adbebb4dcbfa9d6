// SPDX-License-Identifier: MIT OR GPL-2.0
#include "boards.h"

#include <algorithm>

namespace glentctl {

namespace {

// Builds glentctl's board wording by walking the simulator's board table in order, so a board
// added there shows up in option names, help and messages alike. The no-board entry is kept apart
// from the table and is added by hand where a list needs it. Each call builds its string afresh,
// and nothing is cached.
std::string fault_list(const sim::BoardInfo &board)
{
	std::string s;
	for (const sim::FaultRow *f : board.faults) {
		std::string usage = f->syntax();
		usage.resize(std::max<std::size_t>(usage.size(), 24), ' ');
		s += "    " + usage + " " + f->help + "\n";
	}
	return s;
}

} // namespace

std::string fault_lists()
{
	std::string s;
	for (const sim::BoardInfo &b : sim::boards())
		if (!b.faults.empty())
			s += std::string("  ") + b.kind + " (--sim " + b.name + "):\n" + fault_list(b);
	return s;
}

std::vector<std::string> board_names(bool with_link_only)
{
	std::vector<std::string> names;
	for (const sim::BoardInfo &b : sim::boards())
		if (b.link != sim::Link::none)
			for (const std::string &n : b.names())
				names.push_back(n);
	if (!with_link_only)
		for (const std::string &n : sim::no_board().names())
			names.push_back(n);
	return names;
}

std::string board_choices(const char *last)
{
	std::string s;
	for (const sim::BoardInfo &b : sim::boards())
		if (b.link != sim::Link::none)
			s += b.name + std::string("|");
	return s + last;
}

std::string board_list(const std::string &last)
{
	std::string s;
	for (const sim::BoardInfo &b : sim::boards()) {
		if (b.link == sim::Link::none)
			continue;
		// The comma depends on what has been written, not on the loop's position, so a skipped
		// board leaves no stray separator.
		s += (s.empty() ? "" : ", ") + std::string(b.name);
		for (std::size_t i = 0; i < b.aliases.size(); ++i)
			s += (i == 0 ? " (or " : ", ") + std::string(b.aliases[i]) +
			     (i + 1 == b.aliases.size() ? ")" : "");
	}
	return s + " or " + last;
}

std::string sim_boards(bool all)
{
	std::vector<std::string> names;
	for (const sim::BoardInfo &b : sim::boards())
		if (b.has_controller())
			names.push_back(std::string("--sim ") + b.name);
	if (all)
		names.push_back(std::string("--sim ") + sim::no_board().name);
	std::string s;
	// Three names come out as "A, B or C", two as "A or B".
	for (std::size_t i = 0; i < names.size(); ++i)
		s += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
	return s;
}

const sim::BoardInfo *board_named(const std::string &name)
{
	const sim::BoardInfo *b = sim::board_named(name);
	// An unknown name becomes the no-board entry, never null, so callers must check names
	// beforehand.
	return b ? b : &sim::no_board();
}

} // namespace glentctl
