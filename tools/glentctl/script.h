// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl's language of commands: how the words of a command line, or of a
// script's line, fall into commands and their arguments, and what a script
// (--file) may say besides: what a step must give ("=> 0", "=> EPERM",
// "=> 6 80 01 ..."), and what the controller answers a command with
// ("answer 01 a5 with a5 00 01 33 5a").
#pragma once

#include "commands.h"
#include "hex.h"
#include "sim_device.h"

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace glentctl {

// What a script expects of a step's last call ("=> 0", "=> EPERM",
// "=> 6 80 01 02 01 02 86"): its result, or its errno, and a read's bytes.
struct Expectation {
	int error = 0;             // the errno, or 0: the call succeeds
	long result = 0;           // when it succeeds
	std::optional<Bytes> data; // a read's bytes, when given
	std::string text;          // as the script says it
};

// How one of glentctl's own options takes its value.
enum class Takes { nothing, one, several };
// An option word ("--sim", "-s", "-js", "--sim=pelna") as glentctl declares
// it: what it takes after it, or nothing when it is not one of glentctl's.
using OptionLookup = std::function<std::optional<Takes>(const std::string &word)>;

bool option_word(const std::string &w);
bool help_word(const std::string &w);

// A command word and what followed it, up to the next command word.
struct Segment {
	const Command *command;
	std::vector<std::string> words;
};

struct Split {
	std::vector<std::string> own; // glentctl's options with their values, and words before any command
	std::vector<Segment> segments;
	std::string missing_value;  // the first option whose value is not there
	bool options_ended = false; // "--" came
	std::string value_of;       // the option that the next word (after the last) is the value of
};

// A command word always starts a new command, wherever a byte could stand;
// a word right after an option that takes a value is that value, whatever it
// is; "--" ends glentctl's options, so that every later word belongs to the
// commands.
Split split_words(const std::vector<std::string> &words, const OptionLookup &lookup);

// A step as it was typed, checked when the whole command line is in.
struct TypedStep {
	const Command *command;
	std::vector<std::string> hex;
	std::optional<std::string> len; // as given
	std::string where;
	std::optional<Expectation> expect;
};

// A command's words as its step; what is wrong with them otherwise.
std::variant<TypedStep, std::string> typed_step(const Segment &seg, const std::string &where);

// The bytes of args, or "not hex in WHERE: ...".
std::optional<std::string> hex_arguments(const std::vector<std::string> &args, Bytes &out, const std::string &where);

// One line of a script, at where ("FILE:LINE"): its steps and its answer
// lines, added to those given; what is wrong with it otherwise.
std::optional<std::string> script_line(std::string line, const std::string &where, std::vector<TypedStep> &steps,
				       std::vector<Answer> &answers);

// A script, its lines read to the end ("-": standard input); what is wrong
// with it otherwise, "FILE:LINE: ..." for a bad line ("stdin:LINE").
std::optional<std::string> read_script(const std::string &path, std::vector<TypedStep> &steps,
				       std::vector<Answer> &answers);

} // namespace glentctl
