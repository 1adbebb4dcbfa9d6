// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The controller peer's part for the scenario files that glentctl runs in the
 * guest (the "files" group): every command the files send, each answered as
 * its file says ("answer COMMAND with FRAME") or, like the simulated
 * controller, with the echo frame.
 *
 * The table comes from glentctl itself, so that the files are read by one
 * parser only: "glentctl --file F --controller-table" prints each command a
 * file sends, one a line, as "HEX" or "HEX with FRAME"; "# NAME" lines name
 * the file the commands after them come from.  Because qemu's line has no
 * time worth measuring, a command is complete when its bytes are those of a
 * command in the table, never after a pause; so no command may be the start
 * of another, nor be answered two ways (check() says which).
 */
#ifndef GLENT_TEST_SCENARIO_PEER_H
#define GLENT_TEST_SCENARIO_PEER_H

#include "sim/models/scc_peer.h"

#include <cstdio>
#include <cstdlib>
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
};

inline std::optional<Bytes> hex_bytes(std::istringstream &words, bool stop_at_with, bool &saw_with)
{
	Bytes out;
	for (std::string w; words >> w;) {
		if (stop_at_with && w == "with") {
			saw_with = true;
			return out;
		}
		char *end = nullptr;
		unsigned long v = std::strtoul(w.c_str(), &end, 16);
		if (w.size() != 2 || *end != '\0' || v > 0xff)
			return std::nullopt;
		out.push_back(static_cast<std::uint8_t>(v));
	}
	return out;
}

// The table, or what is wrong with it (its line).
inline std::optional<std::string> read_table(const char *path, std::vector<Entry> &table)
{
	std::ifstream in(path);
	if (!in)
		return std::string("cannot read ") + path;
	std::string line, file = "?";
	for (int number = 1; std::getline(in, line); ++number) {
		if (line.rfind("# ", 0) == 0) {
			file = line.substr(2);
			continue;
		}
		if (line.empty())
			continue;
		std::istringstream words(line);
		bool with = false;
		Entry e;
		e.file = file;
		auto command = hex_bytes(words, true, with);
		auto frame = with ? hex_bytes(words, false, with) : std::optional<Bytes>(Bytes{});
		if (!command || command->empty() || !frame || (with && frame->empty()))
			return std::string(path) + ":" + std::to_string(number) + ": not HEX or HEX with HEX: " + line;
		e.command = *command;
		e.frame = *frame;
		table.push_back(e);
	}
	return std::nullopt;
}

inline std::string hex(const Bytes &b)
{
	std::string s;
	char two[4];
	for (std::size_t i = 0; i < b.size() && i < 16; ++i) {
		std::snprintf(two, sizeof two, i ? " %02x" : "%02x", b[i]);
		s += two;
	}
	return b.size() > 16 ? s + " ... (" + std::to_string(b.size()) + " bytes)" : s;
}

inline Bytes answer_of(const Entry &e)
{
	return e.frame.empty() ? sim::SccPeer::default_frame(e.command) : e.frame;
}

// Commands that a peer ending commands by their bytes cannot serve.
inline std::optional<std::string> check(const std::vector<Entry> &table)
{
	for (std::size_t i = 0; i < table.size(); ++i)
		for (std::size_t j = 0; j < table.size(); ++j) {
			const Entry &a = table[i], &b = table[j];
			if (i == j)
				continue;
			if (a.command == b.command && i < j && answer_of(a) != answer_of(b))
				return "the command " + hex(a.command) + " is answered one way in " + a.file +
				       " and another in " + b.file;
			if (a.command.size() < b.command.size() &&
			    Bytes(b.command.begin(), b.command.begin() + static_cast<std::ptrdiff_t>(a.command.size())) ==
				    a.command)
				return "the command " + hex(a.command) + " of " + a.file + " is the start of " +
				       hex(b.command) + " of " + b.file +
				       ": a peer that ends a command by its bytes cannot tell them apart";
		}
	return std::nullopt;
}

// The peer for the files: the simulated controller's protocol, every command
// of the table scripted by its bytes.
class FilesPeer {
public:
	explicit FilesPeer(const std::vector<Entry> &table) : table_(table)
	{
		peer_.command_gap = ~sim::Nanos{0} / 2;
		for (const Entry &e : table)
			peer_.script(e.command, answer_of(e), true);
	}

	sim::SccPeer &peer() { return peer_; }
	const sim::SccPeer &peer() const { return peer_; }

	void received(sim::Nanos t, std::uint8_t b)
	{
		std::size_t done = peer_.commands().size();
		peer_.received(t, b);
		if (peer_.commands().size() != done) {
			const sim::SccPeer::Command &c = peer_.commands().back();
			fprintf(stderr, "peer: files: %s answered with %zu bytes\n", hex(c.bytes).c_str(), c.frame.size());
		}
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
	std::vector<Entry> table_;
	sim::SccPeer peer_;
};

} // namespace scenario_peer

#endif
