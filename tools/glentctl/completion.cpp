// SPDX-License-Identifier: MIT OR GPL-2.0
#include "completion.h"

#include "boards.h"
#include "commands.h"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace glentctl {

std::string completions(const CLI::App &app, const OptionLookup &lookup, const std::string &what,
			const std::vector<std::string> &words)
{
	std::string out;
	auto add = [&](const std::string &w) { out += w + "\n"; };
	auto own_options = [&] {
		for (const CLI::Option *opt : app.get_options())
			if (!opt->get_group().empty()) {
				for (const std::string &n : opt->get_snames())
					add("-" + n);
				for (const std::string &n : opt->get_lnames())
					add("--" + n);
			}
	};
	auto faults_of = [&](const std::string &board) {
		std::vector<std::string> names;
		for (const sim::BoardInfo &b : sim::boards())
			if (board.empty() || sim::board_named(board) == &b)
				for (const sim::FaultRow *f : b.faults)
					if (std::find(names.begin(), names.end(), f->name) == names.end())
						names.push_back(f->name);
		for (const std::string &n : names)
			add(n);
	};
	if (what == "commands")
		for (const Command &c : commands())
			add(c.name);
	if (what == "options")
		own_options();
	if (what == "boards")
		for (const std::string &n : board_names(false))
			add(n);
	if (what.rfind("faults:", 0) == 0)
		faults_of(what.substr(7));
	if (what != "next")
		return out;

	// What may follow the words typed so far, by the parser's own rules.
	const Split s = split_words(words, lookup);
	if (!s.value_of.empty()) {
		const std::string v = s.value_of;
		if (v == "-s" || v == "--sim") {
			for (const std::string &n : board_names(false))
				add(n);
		} else if (v == "--board") {
			for (const std::string &n : board_names(true))
				add(n);
			add("auto");
		} else if (v == "--fault") {
			std::string board;
			for (std::size_t i = 0; i + 1 < s.own.size(); ++i)
				if (s.own[i] == "-s" || s.own[i] == "--sim")
					board = s.own[i + 1];
			for (const std::string &w : s.own)
				if (w.rfind("--sim=", 0) == 0)
					board = w.substr(6);
			faults_of(board);
		} else if (v == "-d" || v == "--device" || v == "-f" || v == "--file" || v == "--trace") {
			return "@files\n";
		} else {
			return "@none\n";
		}
		return out;
	}
	if (!s.options_ended)
		own_options();
	const Segment *seg = s.segments.empty() ? nullptr : &s.segments.back();
	if (seg && seg->command->takes_len) {
		add("-l");
		add("--len");
	}
	const bool bytes_due = seg && seg->command->takes_bytes && seg->words.empty();
	if (!bytes_due)
		for (const Command &c : commands())
			add(c.name);
	if (!seg)
		add("shell"); // alone, before any command
	return out;
}

} // namespace glentctl
