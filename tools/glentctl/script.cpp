// SPDX-License-Identifier: MIT OR GPL-2.0
#include "script.h"

#include "output.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>

namespace glentctl {

namespace {

// A command's own option for its read buffer: "--len N", "-l N" (separate),
// "--len=N", "-lN" (attached).
enum class LenForm { none, separate, attached };

// The exact words are tested first, so "-l" alone waits for the next word while "-l64" carries its
// value. "--len=" with nothing behind it still counts as attached, with an empty value, and
// "--length" is no form of this option.
LenForm len_option(const std::string &w)
{
	if (w == "-l" || w == "--len")
		return LenForm::separate;
	if (w.rfind("--len=", 0) == 0 || (w.size() > 2 && w.rfind("-l", 0) == 0))
		return LenForm::attached;
	return LenForm::none;
}

// A script line's words: blanks separate them, and quotes ("..." or '...')
// hold blanks, or nothing at all ("" is a word of no characters).
std::variant<std::vector<std::string>, std::string> line_words(const std::string &line)
{
	std::vector<std::string> words;
	std::size_t i = 0;
	while (i < line.size()) {
		if (std::isspace(static_cast<unsigned char>(line[i]))) {
			++i;
			continue;
		}
		// A word runs until a blank outside quotes, so quoted and bare parts join: 01"a b"c is the
		// one word 01a bc. A pair of quotes with nothing inside still gets here and is pushed as
		// an empty word.
		std::string w;
		while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
			const char c = line[i++];
			if (c != '"' && c != '\'') {
				w += c;
				continue;
			}
			// i already stands behind the opening quote, so the search finds its partner. The
			// other kind of quote is an ordinary character in between, and a backslash has no
			// special meaning.
			std::size_t close = line.find(c, i);
			if (close == std::string::npos)
				return std::string("a ") + (c == '"' ? "double" : "single") + " quote without its end";
			w += line.substr(i, close - i);
			i = close + 1;
		}
		words.push_back(w);
	}
	return words;
}

// "0", "EPERM", "6 80 01 02 01 02 86": what follows "=>" in a script.
std::variant<Expectation, std::string> expectation(const std::string &text)
{
	std::istringstream in(text);
	std::string first;
	std::vector<std::string> rest;
	in >> first;
	for (std::string w; in >> w;)
		rest.push_back(w);
	if (first.empty())
		return std::string(
			"=>: nothing after it; expected a result (0, 6), an errno name (EPERM) or a result and bytes");
	Expectation e;
	// The text is kept as written apart from blanks at its ends, and the carriage return of a CRLF
	// line goes too. Since first is not empty, both searches find a character.
	e.text = text.substr(text.find_first_not_of(" \t"));
	e.text.erase(e.text.find_last_not_of(" \t\r") + 1);
	// A capital E can begin no number, so it is enough to pick the errno form.
	if (first[0] == 'E') {
		for (int n = 1; n < 256 && !e.error; ++n)
			if (errno_name(n) == first)
				e.error = n;
		if (!e.error)
			return "=> " + first + ": no such errno name";
		if (!rest.empty())
			return "=> " + first + ": a failed call hands back no bytes";
		return e;
	}
	// The number has to use up the whole word: "6x" stops at the x and "0x6" after the 0, and both
	// are refused.
	auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), e.result);
	if (ec != std::errc() || end != first.data() + first.size())
		return "=> " + first + ": expected a result (0, 6), an errno name (EPERM) or a result and bytes";
	// data is set only when bytes follow the result, so "6" alone leaves it unset. "6 80 01 02 01
	// 02 86" gives result 6 and six bytes.
	if (!rest.empty()) {
		Bytes data;
		if (auto err = parse_hex(rest, data))
			return "not hex after => " + first + ": '" + err->token + "': " + err->reason;
		e.data = data;
	}
	return e;
}

// "answer COMMAND... with ANSWER...": the controller's answer to a command.
std::optional<std::string> answer_line(const std::string &line, const std::string &where, std::vector<Answer> &answers)
{
	std::istringstream in(line);
	std::string w;
	in >> w; // "answer"
	auto [command, answer, with] = split_at_with(in);
	if (!with || command.empty() || answer.empty())
		return std::string(
			"answer: expected answer COMMAND with ANSWER, e.g. answer 01 a5 with a5 00 01 33 5a");
	Answer a;
	a.where = where;
	if (auto err = hex_arguments(command, a.command, "answer's command"))
		return err;
	if (auto err = hex_arguments(answer, a.answer, "answer"))
		return err;
	if (a.command.size() > sim::longest_command())
		return "answer: a command of " + std::to_string(a.command.size()) +
		       " bytes never reaches the controller (at most " + std::to_string(sim::longest_command()) + ")";
	// The same command with the same answer may appear twice and is stored once. A different
	// answer is an error that names the earlier place, so each command in the list keeps a single
	// answer.
	for (const Answer &earlier : answers)
		if (earlier.command == a.command) {
			if (earlier.answer != a.answer)
				return "answer: " + to_hex(a.command) + " is answered otherwise at " + earlier.where;
			return std::nullopt;
		}
	answers.push_back(a);
	return std::nullopt;
}

} // namespace

// A lone "-" is no option, but "--" passes this test, so split_words has to deal with it
// beforehand.
bool option_word(const std::string &w) { return w.size() > 1 && w[0] == '-'; }

bool help_word(const std::string &w) { return w == "-h" || w == "--help"; }

// Walks the words once and sorts them: glentctl's options and anything before the first command go
// to own, the rest to the segment of the command before them. It reports no errors itself; gaps
// are noted in missing_value and value_of, and wrong words are left for the caller or typed_step
// to refuse.
Split split_words(const std::vector<std::string> &words, const OptionLookup &lookup)
{
	Split s;
	auto own_option = [&](const std::string &w) { return option_word(w) && lookup(w).has_value(); };
	for (std::size_t i = 0; i < words.size(); ++i) {
		const std::string &w = words[i];
		const bool last = i + 1 == words.size();
		if (!s.options_ended && w == "--") {
			s.options_ended = true;
			continue;
		}
		// A command's name opens a new segment wherever it stands, even after "--", unless an
		// option before it has already taken it as its value.
		if (const Command *c = command_named(w)) {
			s.segments.push_back({c, {}});
			continue;
		}
		// Fetched anew for each word, because adding a segment can move the earlier ones in
		// memory.
		Segment *seg = s.segments.empty() ? nullptr : &s.segments.back();
		// Tested before the lookup, so after a command with a read buffer these spellings belong
		// to the command, whatever the lookup knows.
		if (seg && seg->command->takes_len && len_option(w) != LenForm::none) {
			seg->words.push_back(w);
			if (len_option(w) == LenForm::separate) {
				if (last)
					s.value_of = w;
				else
					seg->words.push_back(words[++i]);
			}
			continue;
		}
		// After a command, a word like an option that glentctl does not
		// have is the command's to refuse.
		if (seg && (help_word(w) || (option_word(w) && !lookup(w)))) {
			seg->words.push_back(w);
			continue;
		}
		if (!s.options_ended && option_word(w)) {
			s.own.push_back(w);
			// An option the lookup does not know gets here only before any command. It counts as
			// taking nothing and stays in own, where read_script finds it and reports it.
			const Takes takes = lookup(w).value_or(Takes::nothing);
			if (takes == Takes::one) {
				// The next word is the value unless it is itself one of glentctl's options. A word
				// such as "-5" that the lookup does not know is therefore taken as a value.
				if (!last && !own_option(words[i + 1]))
					s.own.push_back(words[++i]);
				else if (s.missing_value.empty())
					s.missing_value = w;
				if (last)
					s.value_of = w;
			} else if (takes == Takes::several) {
				// Takes words up to the next command, the next word that looks like an option, or
				// the end. Unlike the single value above, a word beginning with "-" ends the list
				// even if the lookup does not know it.
				std::size_t taken = 0;
				while (i + 1 < words.size() && !command_named(words[i + 1]) &&
				       !option_word(words[i + 1]) && words[i + 1] != "--") {
					s.own.push_back(words[++i]);
					++taken;
				}
				if (taken == 0 && i + 1 == words.size())
					s.value_of = w;
				if (taken == 0 && s.missing_value.empty())
					s.missing_value = w;
			}
			continue;
		}
		(seg ? seg->words : s.own).push_back(w);
	}
	return s;
}

std::variant<TypedStep, std::string> typed_step(const Segment &seg, const std::string &where)
{
	TypedStep t{seg.command, {}, std::nullopt, where, std::nullopt};
	const std::string name = seg.command->name;
	for (std::size_t i = 0; i < seg.words.size(); ++i) {
		const std::string &w = seg.words[i];
		const LenForm len = seg.command->takes_len ? len_option(w) : LenForm::none;
		if (len == LenForm::separate) {
			if (i + 1 == seg.words.size())
				return name + " " + w + ": needs N, the read buffer's size in bytes (0 to " +
				       std::to_string(max_read_len) + ")";
			t.len = seg.words[++i];
		} else if (len == LenForm::attached) {
			t.len = w.substr(w[1] == 'l' ? 2 : std::strlen("--len="));
		} else if (option_word(w)) {
			return name + ": no option " + w + (seg.command->takes_len ? " (it takes --len N)" : "");
		} else if (seg.command->takes_bytes) {
			t.hex.push_back(w);
		} else if (seg.command->takes_len && !w.empty() &&
			   w.find_first_not_of("0123456789") == std::string::npos) {
			return name + " " + w + ": the buffer's size goes after --len: " + name + " --len " + w;
		} else {
			return "unknown command '" + w + "'; commands: " + command_names();
		}
	}
	if (seg.command->takes_bytes && t.hex.empty())
		return name + ": needs the command's bytes, HEX... (e.g. " + name +
		       " 01 a5; \"\" is a command of no bytes)";
	return t;
}

std::optional<std::string> hex_arguments(const std::vector<std::string> &args, Bytes &out, const std::string &where)
{
	if (auto err = parse_hex(args, out))
		return "not hex in " + where + ": '" + err->token + "': " + err->reason;
	return std::nullopt;
}

std::optional<std::string> script_line(std::string line, const std::string &where, std::vector<TypedStep> &steps_out,
				       std::vector<Answer> &answers)
{
	std::size_t hash = line.find('#');
	if (hash != std::string::npos)
		line.erase(hash);
	if (line.find_first_not_of(" \t\r") == std::string::npos)
		return std::nullopt;
	std::string first_word;
	std::istringstream(line) >> first_word;
	if (first_word == "answer")
		return answer_line(line, where, answers);
	std::optional<Expectation> expect;
	if (std::size_t arrow = line.find("=>"); arrow != std::string::npos) {
		auto parsed = expectation(line.substr(arrow + 2));
		if (const std::string *err = std::get_if<std::string>(&parsed))
			return *err;
		expect = std::get<Expectation>(parsed);
		line.erase(arrow);
	}
	auto words = line_words(line);
	if (const std::string *err = std::get_if<std::string>(&words))
		return *err;
	// A script holds commands alone: no word is one of glentctl's options.
	const Split split = split_words(std::get<std::vector<std::string>>(words),
					[](const std::string &) { return std::optional<Takes>(); });
	if (!split.own.empty()) {
		const std::string &w = split.own.front();
		if (option_word(w))
			return "unknown option '" + w + "' (a script holds commands; options go on the command line)";
		return "unknown command '" + w + "'; commands: " + command_names();
	}
	if (split.segments.empty())
		return "no command; commands: " + command_names();
	std::vector<TypedStep> steps;
	for (const Segment &seg : split.segments) {
		auto step = typed_step(seg, where);
		if (const std::string *err = std::get_if<std::string>(&step))
			return *err;
		steps.push_back(std::get<TypedStep>(step));
	}
	if (expect) {
		if (steps.size() != 1)
			return std::string("=> is for a line of one command");
		steps.back().expect = expect;
	}
	steps_out.insert(steps_out.end(), steps.begin(), steps.end());
	return std::nullopt;
}

// Each line holds commands in the command line's words, or an answer line.
std::optional<std::string> read_script(const std::string &path, std::vector<TypedStep> &steps,
				       std::vector<Answer> &answers)
{
	const bool standard_input = path == "-";
	std::ifstream file;
	if (!standard_input) {
		file.open(path);
		struct stat st;
		if (!file || stat(path.c_str(), &st) != 0)
			return "--file " + path + ": cannot read it: " + std::strerror(errno);
		if (S_ISDIR(st.st_mode))
			return "--file " + path + ": a directory, not a script";
	}
	std::istream &in = standard_input ? std::cin : file;
	const std::string name = standard_input ? "stdin" : path;
	std::string line;
	for (int number = 1; std::getline(in, line); ++number) {
		const std::string where = name + ":" + std::to_string(number);
		if (auto err = script_line(line, where, steps, answers))
			return where + ": " + *err;
	}
	if (in.bad())
		return "--file " + path + ": cannot read it: " + std::strerror(errno);
	return std::nullopt;
}

} // namespace glentctl
