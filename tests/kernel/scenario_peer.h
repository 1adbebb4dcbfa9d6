// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The controller peer's part for the scenario files that glentctl runs in the
 * guest (the "files" group): every command the files send, each answered as
 * its file says ("answer COMMAND with FRAME") or, like the simulated
 * controller, with the echo frame.
 *
 * The table comes from glentctl itself, so that the files are read by one
 * parser only: "glentctl --file F --controller-table" prints each command a
 * file sends, one a line, as "HEX" or "HEX with FRAME"; a "# NAME" line
 * begins each file's part, the files numbered from 0 in the table's order,
 * which is the order the guest runs them in.
 *
 * Before a file on the UART board the guest announces it with the command
 * f0 5c N (N: the file's number), answered with the echo frame; from then on
 * the peer answers that file's commands.  Because qemu's line has no time
 * worth measuring, a command is complete when its bytes are those of a
 * command of the file or an announcement, never after a pause; so within a
 * file, announcements included, no command may be the start of another, nor
 * be an announcement (check() says which).
 */
#ifndef GLENT_TEST_SCENARIO_PEER_H
#define GLENT_TEST_SCENARIO_PEER_H

#include "sim/models/scc_peer.h"
#include "tools/glentctl/hex.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace scenario_peer {

using Bytes = sim::SccPeer::Bytes;

struct Entry {
	Bytes command;
	Bytes frame; // empty: the echo frame
	std::string file;
	std::size_t index; // the file's number
};

struct Table {
	std::vector<std::string> files; // by number
	std::vector<Entry> entries;
};

// The command that announces file n (at most 256 files).
inline Bytes announcement(std::size_t n) { return {0xF0, 0x5C, static_cast<std::uint8_t>(n)}; }

// A table line, "COMMAND" or "COMMAND with FRAME", its bytes read as
// glentctl reads bytes (glentctl wrote them); false when it is neither.
inline bool line_bytes(const std::string &line, Bytes &command, Bytes &frame)
{
	std::istringstream words(line);
	glentctl::WithWords w = glentctl::split_at_with(words);
	return !glentctl::parse_hex(w.command, command) && !glentctl::parse_hex(w.answer, frame) && !command.empty() &&
	       (!w.with || !frame.empty());
}

// The table, or what is wrong with it (its line).
inline std::optional<std::string> read_table(const char *path, Table &table)
{
	std::ifstream in(path);
	if (!in)
		return std::string("cannot read ") + path;
	std::string line;
	for (int number = 1; std::getline(in, line); ++number) {
		if (line.rfind("# ", 0) == 0) {
			table.files.push_back(line.substr(2));
			if (table.files.size() > 256)
				return std::string(path) + ":" + std::to_string(number) + ": more than 256 files";
			continue;
		}
		if (line.empty())
			continue;
		if (table.files.empty())
			return std::string(path) + ":" + std::to_string(number) +
			       ": a command before the first \"# FILE\"";
		Entry e;
		e.file = table.files.back();
		e.index = table.files.size() - 1;
		if (!line_bytes(line, e.command, e.frame))
			return std::string(path) + ":" + std::to_string(number) + ": not HEX or HEX with HEX: " + line;
		table.entries.push_back(e);
	}
	return std::nullopt;
}

// At most 16 bytes of b, as glentctl prints bytes.
inline std::string hex(const Bytes &b)
{
	std::string s = glentctl::to_hex(b, 0, 16);
	return b.size() > 16 ? s + " ... (" + std::to_string(b.size()) + " bytes)" : s;
}

inline Bytes answer_of(const Entry &e) { return e.frame.empty() ? sim::SccPeer::default_frame(e.command) : e.frame; }

// What the peer listens for while file n runs: its commands and every
// announcement (n past the last file: the announcements alone).
inline std::vector<Entry> listening_for(const Table &table, std::size_t n)
{
	std::vector<Entry> out;
	for (const Entry &e : table.entries)
		if (e.index == n)
			out.push_back(e);
	for (std::size_t k = 0; k < table.files.size(); ++k)
		out.push_back({announcement(k), {}, "the announcement of " + table.files[k], k});
	return out;
}

// Commands that a peer ending commands by their bytes cannot serve: within
// a file, announcements included, one that is the start of another.
inline std::optional<std::string> check(const Table &table)
{
	for (std::size_t n = 0; n < table.files.size(); ++n) {
		const std::vector<Entry> heard = listening_for(table, n);
		for (const Entry &a : heard)
			for (const Entry &b : heard) {
				if (&a == &b || a.command.size() > b.command.size() ||
				    Bytes(b.command.begin(),
					  b.command.begin() + static_cast<std::ptrdiff_t>(a.command.size())) !=
					    a.command)
					continue;
				return "the command " + hex(a.command) + " (" + a.file + ") is " +
				       (a.command.size() == b.command.size() ? "" : "the start of ") + hex(b.command) +
				       " (" + b.file +
				       "): a peer that ends a command by its bytes cannot tell them apart";
			}
	}
	return std::nullopt;
}

// The peer for the files: the simulated controller's protocol, the file
// announced last's commands and the announcements scripted by their bytes.
class FilesPeer {
public:
	explicit FilesPeer(const Table &table) : table_(table)
	{
		peer_.command_gap = ~sim::Nanos{0} / 2;
		listen(table.files.size());
	}

	sim::SccPeer &peer() { return peer_; }
	const sim::SccPeer &peer() const { return peer_; }

	void received(sim::Nanos t, std::uint8_t b)
	{
		std::size_t done = peer_.commands().size();
		peer_.received(t, b);
		if (peer_.commands().size() == done)
			return;
		const sim::SccPeer::Command &c = peer_.commands().back();
		for (std::size_t n = 0; n < table_.files.size(); ++n)
			if (c.bytes == announcement(n)) {
				listen(n);
				fprintf(stderr, "peer: files: %s begins\n", table_.files[n].c_str());
				return;
			}
		fprintf(stderr, "peer: files: %s answered with %zu bytes\n", hex(c.bytes).c_str(), c.frame.size());
	}

	// What is left over at the end; true when nothing is.
	bool finish() const
	{
		bool clean = true;
		fprintf(stderr, "peer: files: %zu commands answered, %zu flow-control bytes\n", peer_.commands().size(),
			peer_.flow_controls());
		if (peer_.stray_flow_controls()) {
			fprintf(stderr, "peer: files: %zu stray flow-control bytes\n", peer_.stray_flow_controls());
			clean = false;
		}
		if (peer_.abandoned()) {
			fprintf(stderr, "peer: files: %zu frames cut short by a new command\n", peer_.abandoned());
			clean = false;
		}
		if (peer_.state() == sim::SccPeer::State::answering) {
			fprintf(stderr, "peer: files: a frame still going out at the end\n");
			clean = false;
		}
		return clean;
	}

private:
	void listen(std::size_t n)
	{
		peer_.clear_scripts();
		for (const Entry &e : listening_for(table_, n))
			peer_.script(e.command, answer_of(e), true);
	}

	Table table_;
	sim::SccPeer peer_;
};

} // namespace scenario_peer

#endif
