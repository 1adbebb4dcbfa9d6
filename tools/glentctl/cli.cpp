// SPDX-License-Identifier: MIT OR GPL-2.0
#include "cli.h"

#include "output.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <variant>

namespace glentctl {

namespace {

constexpr std::size_t max_read_len = 65536;
// The module keeps at most this much of a UART response.
constexpr std::size_t max_frame = 259;
// The longest command the module sends; a longer write fails with EINVAL.
constexpr std::size_t max_command = 260;
constexpr unsigned long max_count = 1'000'000;
constexpr unsigned long max_interval_ms = 3'600'000;
constexpr unsigned long max_timeout_s = 86'400;

// The last line of every usage message.
constexpr const char *usage_hint = "Run glentctl --help, or see glentctl(1).";

#if GLENT_SIM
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

// Every board's controller with its fault modes.
std::string fault_lists()
{
	std::string s;
	for (const sim::BoardInfo &b : sim::boards())
		if (!b.faults.empty())
			s += std::string("  ") + b.kind + " (--sim " + b.name + "):\n" + fault_list(b);
	return s;
}
#endif

// The names --sim takes (every board, neither flag last), or --board (the
// boards with a link).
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

// "pelna|sm|LAST": the boards' own names, for an option's type name.
std::string board_choices(const char *last)
{
	std::string s;
	for (const sim::BoardInfo &b : sim::boards())
		if (b.link != sim::Link::none)
			s += b.name + std::string("|");
	return s + last;
}

// "pelna (or uart), sm (or vask, i2c), LAST": every name a board is known by.
std::string board_list(const std::string &last)
{
	std::string s;
	for (const sim::BoardInfo &b : sim::boards()) {
		if (b.link == sim::Link::none)
			continue;
		s += (s.empty() ? "" : ", ") + std::string(b.name);
		for (std::size_t i = 0; i < b.aliases.size(); ++i)
			s += (i == 0 ? " (or " : ", ") + std::string(b.aliases[i]) + (i + 1 == b.aliases.size() ? ")" : "");
	}
	return s + " or " + last;
}

std::string examples()
{
	std::string s = "Examples:\n";
	for (const Command &c : commands())
		for (const Command::Example &e : c.examples)
			s += std::string("  ") + e.line + "\n      " + e.what + "\n";
	return s;
}

std::string footer()
{
	std::string exits = "Exit status:\n";
	for (const ExitRow &r : exit_rows())
		exits += "  " + std::to_string(r.status) + "  " + r.meaning + "\n";
	return examples() +
	       "\n"
	       "HEX is bytes, in any of these forms: a5 01, a501, 0xa5 0x01, a5,01 (blanks and\n"
	       "commas separate them, in one argument or several; \"\" is a command of no bytes).\n"
	       "Anything else is refused before the device is opened.  A command word (send,\n"
	       "write, read, reopen) always starts a new command; -- ends glentctl's options.\n"
	       "\n"
#if GLENT_SIM
	       "Fault modes of the simulated controllers (--fault NAME[:ARG]):\n" +
	       fault_lists() +
	       "\n"
#else
	       "This glentctl is built for a real device only, without the simulated boards.\n"
	       "\n"
#endif
	       + exits;
}

// "--sim pelna or --sim sm": the boards with a controller, or every board.
std::string sim_boards(bool all = false)
{
	std::vector<std::string> names;
	for (const sim::BoardInfo &b : sim::boards())
		if (b.has_controller())
			names.push_back(std::string("--sim ") + b.name);
	if (all)
		names.push_back(std::string("--sim ") + sim::no_board().name);
	std::string s;
	for (std::size_t i = 0; i < names.size(); ++i)
		s += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
	return s;
}

// A name that --sim or --board has let through.
Board board_named(const std::string &name)
{
	const sim::BoardInfo *b = sim::board_named(name);
	return b ? b : &sim::no_board();
}

// Every usage message: what was given, what is wrong with it, and where to
// read more.
ParseResult usage_error(const std::string &message)
{
	ParseResult r;
	r.status = exit_usage;
	r.err = "glentctl: " + message + "\n" + usage_hint + "\n";
	return r;
}

std::optional<std::string> hex_arguments(const std::vector<std::string> &args, Bytes &out, const std::string &where)
{
	if (auto err = parse_hex(args, out))
		return "not hex in " + where + ": '" + err->token + "': " + err->reason;
	return std::nullopt;
}

std::string command_names()
{
	std::string names;
	for (const Command &c : commands())
		names += (names.empty() ? "" : ", ") + std::string(c.name);
	return names;
}

// A whole number of at most max, in decimal digits alone.
std::optional<unsigned long long> whole_number(const std::string &s, unsigned long long max)
{
	unsigned long long n = 0;
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
	if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n > max)
		return std::nullopt;
	return n;
}

// Seconds as "2", "0.5" or "1.25", to the nanosecond; more than 0, at most max.
std::optional<std::uint64_t> seconds(const std::string &s, unsigned long max)
{
	std::size_t dot = s.find('.');
	std::string whole = s.substr(0, dot), fraction = dot == std::string::npos ? "" : s.substr(dot + 1);
	if (whole.empty() && fraction.empty())
		return std::nullopt;
	if (fraction.size() > 9 || (dot != std::string::npos && fraction.empty()))
		return std::nullopt;
	std::optional<unsigned long long> w = whole.empty() ? 0ULL : whole_number(whole, max);
	std::optional<unsigned long long> f = fraction.empty() ? 0ULL : whole_number(fraction, 999'999'999);
	if (!w || !f)
		return std::nullopt;
	std::uint64_t ns = *w * 1'000'000'000ULL;
	for (std::size_t i = fraction.size(); i < 9; ++i)
		*f *= 10;
	ns += *f;
	if (ns == 0 || ns > max * 1'000'000'000ULL)
		return std::nullopt;
	return ns;
}

// --- words: how a command line (or a script's line) falls into commands ---

// How one of glentctl's own options takes its value.
enum class Takes { nothing, one, several };
// An option word ("--sim", "-s", "-js", "--sim=pelna") as glentctl declares
// it: what it takes after it, or nothing when it is not one of glentctl's.
using OptionLookup = std::function<std::optional<Takes>(const std::string &word)>;

bool option_word(const std::string &w) { return w.size() > 1 && w[0] == '-'; }

// A command's own option for its read buffer: "--len N", "-l N" (separate),
// "--len=N", "-lN" (attached).
enum class LenForm { none, separate, attached };

LenForm len_option(const std::string &w)
{
	if (w == "-l" || w == "--len")
		return LenForm::separate;
	if (w.rfind("--len=", 0) == 0 || (w.size() > 2 && w.rfind("-l", 0) == 0))
		return LenForm::attached;
	return LenForm::none;
}

bool help_word(const std::string &w) { return w == "-h" || w == "--help"; }

// A command word and what followed it, up to the next command word.
struct Segment {
	const Command *command;
	std::vector<std::string> words;
};

struct Split {
	std::vector<std::string> own; // glentctl's options with their values, and words before any command
	std::vector<Segment> segments;
	std::string missing_value;    // the first option whose value is not there
	bool options_ended = false;   // "--" came
	std::string value_of;         // the option that the next word (after the last) is the value of
};

// A command word always starts a new command, wherever a byte could stand;
// a word right after an option that takes a value is that value, whatever it
// is; "--" ends glentctl's options, so that every later word belongs to the
// commands.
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
		if (const Command *c = command_named(w)) {
			s.segments.push_back({c, {}});
			continue;
		}
		Segment *seg = s.segments.empty() ? nullptr : &s.segments.back();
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
			const Takes takes = lookup(w).value_or(Takes::nothing);
			if (takes == Takes::one) {
				if (!last && !own_option(words[i + 1]))
					s.own.push_back(words[++i]);
				else if (s.missing_value.empty())
					s.missing_value = w;
				if (last)
					s.value_of = w;
			} else if (takes == Takes::several) {
				std::size_t taken = 0;
				while (i + 1 < words.size() && !command_named(words[i + 1]) && !option_word(words[i + 1]) &&
				       words[i + 1] != "--") {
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
		std::string w;
		while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
			const char c = line[i++];
			if (c != '"' && c != '\'') {
				w += c;
				continue;
			}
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

// A step as it was typed, checked when the whole command line is in.
struct TypedStep {
	const Command *command;
	std::vector<std::string> hex;
	std::optional<std::string> len; // as given
	std::string where;
	std::optional<Expectation> expect;
};

// A command's words as its step; what is wrong with them otherwise.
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
		} else {
			return "unknown command '" + w + "'; commands: " + command_names();
		}
	}
	if (seg.command->takes_bytes && t.hex.empty())
		return name + ": needs the command's bytes, HEX... (e.g. " + name +
		       " 01 a5; \"\" is a command of no bytes)";
	return t;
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
		return std::string("=>: nothing after it; expected a result (0, 6), an errno name (EPERM) or a result and bytes");
	Expectation e;
	e.text = text.substr(text.find_first_not_of(" \t"));
	e.text.erase(e.text.find_last_not_of(" \t\r") + 1);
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
	auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), e.result);
	if (ec != std::errc() || end != first.data() + first.size())
		return "=> " + first + ": expected a result (0, 6), an errno name (EPERM) or a result and bytes";
	if (!rest.empty()) {
		Bytes data;
		if (auto err = parse_hex(rest, data))
			return "not hex after => " + first + ": '" + err->token + "': " + err->reason;
		e.data = data;
	}
	return e;
}

// The help's usage lines.
class Formatter : public CLI::Formatter {
public:
	std::string make_usage(const CLI::App *app, std::string) const override
	{
		if (app->get_parent())
			return "Usage: glentctl [OPTIONS] " + app->get_name() + " " +
			       command_named(app->get_name())->arguments + "\n";
		std::string s;
		const char *label = "Usage: ";
		for (const std::string &line : usage_lines()) {
			s += label + line + "\n";
			label = "       ";
		}
		return s;
	}
};

// The command line: glentctl's own options through CLI11, the commands
// through split_words; then checked and turned into Options.
class Parser {
public:
	Parser();
	ParseResult parse(const std::vector<std::string> &words);
	// --complete WHAT [WORDS...]: the words that may come next, one a line.
	std::string completions(const std::string &what, const std::vector<std::string> &words) const;

private:
	void declare_options();
	void declare_commands();
	std::optional<Takes> takes(const std::string &word) const;
	OptionLookup lookup() const
	{
		return [this](const std::string &w) { return takes(w); };
	}
	std::optional<std::string> own_values();
	std::optional<std::string> read_script();
	std::optional<std::string> answer_line(const std::string &line, const std::string &where);
	std::optional<std::string> take_steps(const std::vector<Segment> &segments);
	std::optional<std::string> real_device_only();
	ParseResult options(const std::vector<Segment> &segments);
#if GLENT_SIM
	ParseResult simulated();
	std::optional<std::string> take_respond(SimSettings &s, std::string &warning);
	std::optional<std::string> take_script_answers(SimSettings &s, std::string &warning);
	std::optional<std::string> take_fault(SimSettings &s);
#endif

	CLI::App app_{"Sends commands to the board's controller through the glent device and prints its\n"
		      "answers; on a simulated board it also shows what crossed the wire.  Several\n"
		      "commands run one after another on one open device, in the order given.",
		      "glentctl"};
	Options o_;
	std::string sim_name_, board_name_ = "auto", fault_text_, script_path_, count_text_, interval_text_,
		timeout_text_;
	std::vector<Answer> answers_;
	std::vector<std::string> respond_args_;
	bool held_open_ = false;
	CLI::Option *device_ = nullptr, *sim_ = nullptr, *respond_ = nullptr, *fault_ = nullptr, *held_ = nullptr,
		    *timeline_ = nullptr, *trace_ = nullptr, *board_ = nullptr, *force_ = nullptr, *count_ = nullptr,
		    *interval_ = nullptr, *timeout_ = nullptr;
	std::vector<TypedStep> script_;
};

Parser::Parser()
{
	app_.require_subcommand(0, 0);
	app_.allow_extras();
	app_.formatter(std::make_shared<Formatter>());
	app_.get_formatter()->column_width(26);
	app_.get_formatter()->label("SUBCOMMAND", "COMMAND");
	app_.get_formatter()->label("SUBCOMMANDS", "COMMANDS");
	app_.footer(footer());
	app_.set_version_flag("-V,--version", "glentctl " GLENT_VERSION, "The version, and exit");
	declare_options();
	declare_commands();
	// An option given twice takes its last value, as getopt's users do.
	for (CLI::Option *opt : app_.get_options())
		if (opt->get_items_expected_max() == 1)
			opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void Parser::declare_options()
{
	device_ = app_.add_option("-d,--device", o_.device, "The device node (default /dev/glent); it must be a\n"
							    "character device (see --force)")
			  ->type_name("PATH");
	board_ = app_.add_option("--board", board_name_,
				 "How to take a real device's answers apart: " + board_list("auto") +
				     "\n(the default: by their shape)")
			 ->type_name(board_choices("auto"));
	force_ = app_.add_flag("--force", o_.force,
			       "Use --device even if it is not glent's (misc 10:3, named glent), or not a\n"
			       "character device at all: no warning, no refusal");
	app_.add_flag("-j,--json", o_.json, "One JSON object per line and operation instead of text");
	app_.add_flag("-r,--raw", o_.raw, "Only the bytes each read hands back, in hex, one line per read");
	app_.add_flag("-k,--keep-going", o_.keep_going, "After a failed command, go on with the next");
	count_ = app_.add_option("--count", count_text_,
				 "Run the commands N times (1 to " + std::to_string(max_count) +
				     ") on the one open device, each result reported")
			 ->type_name("N");
	interval_ = app_.add_option("--interval", interval_text_, "Between two rounds of --count, wait MS milliseconds")
			    ->type_name("MS");
	timeout_ = app_.add_option("--timeout", timeout_text_,
				   "A call that has not returned after SECONDS (0.5, 2) fails (exit\n"
				   "status 6); a call that blocks is interrupted")
			   ->type_name("SECONDS");
	app_.add_flag("--quiet-log", o_.quiet_log, "No kernel log lines under the calls");
	app_.add_option("-f,--file", script_path_,
			"Commands from a file, one a line as on the command line (# comments),\n"
			"before any on the command line; \"=> 0\", \"=> EPERM\" or \"=> 6 80 01 ...\"\n"
			"after one says what its last call must give (see glentctl(1))")
		->type_name("SCRIPT");
	// For the kernel test's controller peer: what a script sends and is answered.
	app_.add_flag("--controller-table", o_.controller_table, "")->group("");
#if GLENT_SIM
	sim_ = app_.add_option("-s,--sim", sim_name_,
			       "A simulated host with the module loaded instead of the device: the UART board,\n"
			       "the I2C board, or neither board flag: " +
				   board_list(sim::no_board().name))
		       ->type_name(board_choices(sim::no_board().name));
	respond_ = app_.add_option("--respond", respond_args_,
				   "With --sim: the controller's answer (a whole frame on the UART board, 4 bytes\n"
				   "on the I2C board)")
			   ->type_name("HEX");
	fault_ = app_.add_option("--fault", fault_text_, "With --sim: a fault mode of the controller (below)")
			 ->type_name("NAME[:ARG]");
	held_ = app_.add_flag("--held-open", held_open_, "With --sim: another program holds the device open");
	timeline_ = app_.add_flag("-t,--timeline", o_.timeline,
				  "With --sim: the run as a table of virtual ms, module actions and the wire");
	trace_ = app_.add_option("--trace", o_.trace_path, "With --sim: every line of the board as a VCD file")
			 ->type_name("FILE.vcd");
#endif
}

// The commands, for the help alone: split_words and typed_step parse them.
void Parser::declare_commands()
{
	for (const Command &c : commands()) {
		CLI::App *sub = app_.add_subcommand(c.name, *c.arguments ? std::string(c.arguments) + ": " + c.help : c.help);
		sub->group("Commands");
		if (!c.examples.empty())
			sub->footer(std::string("Example: ") + c.examples.back().line);
		if (c.takes_bytes)
			sub->add_option("HEX", "The command's bytes: a5 01, a501, 0xa5 0x01 or a5,01")->type_name("");
		if (c.takes_len)
			sub->add_option("-l,--len", "The read buffer's size in bytes, 0 to 65536 (default 260)")->type_name("N");
	}
}

std::optional<Takes> Parser::takes(const std::string &word) const
{
	auto of = [](const CLI::Option *opt) {
		if (opt->get_items_expected_max() == 0)
			return Takes::nothing;
		return opt->get_items_expected_max() > 1 ? Takes::several : Takes::one;
	};
	if (word.rfind("--", 0) == 0) {
		std::size_t eq = word.find('=');
		const CLI::Option *opt = app_.get_option_no_throw(word.substr(0, eq));
		if (!opt && !help_word(word))
			return std::nullopt;
		return eq != std::string::npos || !opt ? Takes::nothing : of(opt);
	}
	// A short option, or several flags in one word ("-jk"), the last of
	// them perhaps with its value ("-spelna").
	for (std::size_t i = 1; i < word.size(); ++i) {
		const std::string name{'-', word[i]};
		const CLI::Option *opt = app_.get_option_no_throw(name);
		if (!opt)
			return help_word(name) && i + 1 == word.size() ? std::optional<Takes>(Takes::nothing) : std::nullopt;
		if (of(opt) != Takes::nothing)
			return i + 1 == word.size() ? of(opt) : Takes::nothing;
	}
	return Takes::nothing;
}

ParseResult Parser::parse(const std::vector<std::string> &words)
{
	Split split = split_words(words, lookup());
	for (const Segment &seg : split.segments)
		if (std::any_of(seg.words.begin(), seg.words.end(), help_word))
			return {std::nullopt, exit_ok, app_.get_subcommand(seg.command->name)->help(), ""};
	if (!split.missing_value.empty()) {
		const std::string &w = split.missing_value;
		const CLI::Option *opt = app_.get_option_no_throw(w.rfind("--", 0) == 0 ? w : std::string{'-', w.back()});
		std::string needs = opt ? opt->get_type_name() : "a value";
		if (opt && (opt == sim_ || opt == board_))
			needs = "a board: " + board_list(opt == sim_ ? sim::no_board().name : "auto");
		return usage_error(w + ": needs " + needs);
	}
	std::vector<std::string> reversed(split.own.rbegin(), split.own.rend());
	try {
		app_.parse(reversed);
	} catch (const CLI::ParseError &e) {
		std::ostringstream out, err;
		if (app_.exit(e, out, err) == 0)
			return {std::nullopt, exit_ok, out.str(), err.str()};
		return usage_error(e.what());
	}
	for (const std::string &w : app_.remaining()) {
		if (option_word(w))
			return usage_error("unknown option '" + w + "'");
		return usage_error("unknown command '" + w + "'; commands: " + command_names());
	}
	return options(split.segments);
}

std::string Parser::completions(const std::string &what, const std::vector<std::string> &words) const
{
	std::string out;
	auto add = [&](const std::string &w) { out += w + "\n"; };
	auto own_options = [&] {
		for (const CLI::Option *opt : app_.get_options())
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
	const Split s = split_words(words, lookup());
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
	return out;
}

// The values of glentctl's own options, checked.
std::optional<std::string> Parser::own_values()
{
	if (count_->count()) {
		auto n = whole_number(count_text_, max_count);
		if (!n || *n == 0)
			return "--count " + count_text_ + ": not a count of rounds; give 1 to " + std::to_string(max_count);
		o_.count = static_cast<unsigned long>(*n);
	}
	if (interval_->count()) {
		auto n = whole_number(interval_text_, max_interval_ms);
		if (!n)
			return "--interval " + interval_text_ + ": not a pause in milliseconds; give 0 to " +
			       std::to_string(max_interval_ms);
		o_.interval_ns = *n * 1'000'000ULL;
	}
	if (timeout_->count()) {
		o_.timeout_ns = seconds(timeout_text_, max_timeout_s);
		if (!o_.timeout_ns)
			return "--timeout " + timeout_text_ + ": not a time in seconds; give more than 0, at most " +
			       std::to_string(max_timeout_s) + " (2, 0.5)";
	}
	std::vector<std::string> boards = board_names(true);
	boards.push_back("auto");
	if (std::find(boards.begin(), boards.end(), board_name_) == boards.end())
		return "--board " + board_name_ + ": no such board; give " + board_list("auto");
#if GLENT_SIM
	if (sim_->count() && !sim::board_named(sim_name_))
		return "--sim " + sim_name_ + ": no such board; give " + board_list(sim::no_board().name);
	if (trace_->count() && o_.trace_path.empty())
		return std::string("--trace: needs FILE.vcd, not an empty name");
#endif
	return std::nullopt;
}

// --file: each line holds commands in the command line's words.
std::optional<std::string> Parser::read_script()
{
	if (script_path_.empty())
		return std::nullopt;
	std::ifstream in(script_path_);
	struct stat st;
	if (!in || stat(script_path_.c_str(), &st) != 0)
		return "--file " + script_path_ + ": cannot read it: " + std::strerror(errno);
	if (S_ISDIR(st.st_mode))
		return "--file " + script_path_ + ": a directory, not a script";
	std::string line;
	for (int number = 1; std::getline(in, line); ++number) {
		std::size_t hash = line.find('#');
		if (hash != std::string::npos)
			line.erase(hash);
		if (line.find_first_not_of(" \t\r") == std::string::npos)
			continue;
		const std::string where = script_path_ + ":" + std::to_string(number);
		std::string first_word;
		std::istringstream(line) >> first_word;
		if (first_word == "answer") {
			if (auto err = answer_line(line, where))
				return where + ": " + *err;
			continue;
		}
		std::optional<Expectation> expect;
		if (std::size_t arrow = line.find("=>"); arrow != std::string::npos) {
			auto parsed = expectation(line.substr(arrow + 2));
			if (const std::string *err = std::get_if<std::string>(&parsed))
				return where + ": " + *err;
			expect = std::get<Expectation>(parsed);
			line.erase(arrow);
		}
		auto words = line_words(line);
		if (const std::string *err = std::get_if<std::string>(&words))
			return where + ": " + *err;
		// A script holds commands alone: no word is one of glentctl's options.
		const Split split = split_words(std::get<std::vector<std::string>>(words),
						[](const std::string &) { return std::optional<Takes>(); });
		if (!split.own.empty()) {
			const std::string &w = split.own.front();
			if (option_word(w))
				return where + ": unknown option '" + w + "' (a script holds commands; options go on the command line)";
			return where + ": unknown command '" + w + "'; commands: " + command_names();
		}
		if (split.segments.empty())
			return where + ": no command; commands: " + command_names();
		std::vector<TypedStep> steps;
		for (const Segment &seg : split.segments) {
			auto step = typed_step(seg, where);
			if (const std::string *err = std::get_if<std::string>(&step))
				return where + ": " + *err;
			steps.push_back(std::get<TypedStep>(step));
		}
		if (expect) {
			if (steps.size() != 1)
				return where + ": => is for a line of one command";
			steps.back().expect = expect;
		}
		script_.insert(script_.end(), steps.begin(), steps.end());
	}
	if (in.bad())
		return "--file " + script_path_ + ": cannot read it: " + std::strerror(errno);
	return std::nullopt;
}

// "answer COMMAND... with ANSWER...": the controller's answer to a command.
std::optional<std::string> Parser::answer_line(const std::string &line, const std::string &where)
{
	std::istringstream in(line);
	std::vector<std::string> command, answer;
	std::string w;
	in >> w; // "answer"
	bool with = false;
	while (in >> w) {
		if (w == "with" && !with)
			with = true;
		else
			(with ? answer : command).push_back(w);
	}
	if (!with || command.empty() || answer.empty())
		return std::string("answer: expected answer COMMAND with ANSWER, e.g. answer 01 a5 with a5 00 01 33 5a");
	Answer a;
	a.where = where;
	if (auto err = hex_arguments(command, a.command, "answer's command"))
		return err;
	if (auto err = hex_arguments(answer, a.answer, "answer"))
		return err;
	if (a.command.size() > max_command)
		return "answer: a command of " + std::to_string(a.command.size()) + " bytes never reaches the controller (at most " +
		       std::to_string(max_command) + ")";
	for (const Answer &earlier : answers_)
		if (earlier.command == a.command) {
			if (earlier.answer != a.answer)
				return "answer: " + to_hex(a.command) + " is answered otherwise at " + earlier.where;
			return std::nullopt;
		}
	answers_.push_back(a);
	return std::nullopt;
}

// The steps of the script, then those of the command line, checked.
std::optional<std::string> Parser::take_steps(const std::vector<Segment> &segments)
{
	if (auto err = read_script())
		return err;
	std::vector<TypedStep> typed = script_;
	for (const Segment &seg : segments) {
		auto step = typed_step(seg, "");
		if (const std::string *err = std::get_if<std::string>(&step))
			return *err;
		typed.push_back(std::get<TypedStep>(step));
	}
	if (typed.empty())
		return "no command given; give one of " + command_names() + ", or --file SCRIPT";
	for (const TypedStep &t : typed) {
		Step step;
		step.command = t.command;
		step.where = t.where;
		step.expect = t.expect;
		const std::string at = t.where.empty() ? "" : t.where + ": ";
		if (t.command->takes_bytes)
			if (auto err = hex_arguments(t.hex, step.bytes, t.command->name))
				return at + *err;
		if (t.len) {
			auto n = whole_number(*t.len, max_read_len);
			if (!n)
				return at + t.command->name + " --len " + *t.len +
				       ": not a buffer size; give a whole number of bytes, 0 to " + std::to_string(max_read_len);
			step.read_len = static_cast<std::size_t>(*n);
		}
		o_.steps.push_back(step);
	}
	return std::nullopt;
}

// Without --sim: the options that only a simulated board has are refused.
std::optional<std::string> Parser::real_device_only()
{
	for (CLI::Option *opt : {respond_, fault_, held_, timeline_, trace_})
		if (opt && opt->count())
			return opt->get_name() + ": needs a simulated board (" + sim_boards(true) + ")";
	return std::nullopt;
}

#if GLENT_SIM
// An answer (what: "--respond", "FILE:LINE: answer") must have the shape the
// board's controller gives.
std::optional<std::string> answer_shape(const sim::BoardInfo &board, const Bytes &answer, const std::string &what,
					std::string &warning)
{
	if (!board.has_controller())
		return what + ": there is no controller with --sim " + board.name;
	switch (board.answers) {
	case sim::Answers::four:
		if (answer.size() != 4)
			return what + ": the I2C controller answers 4 bytes, not " + std::to_string(answer.size());
		break;
	case sim::Answers::frame:
		if (answer.empty() || answer.size() > max_frame)
			return what + ": a frame is 1 to " + std::to_string(max_frame) + " bytes, not " +
			       std::to_string(answer.size());
		if (!as_frame(answer))
			warning += "glentctl: warning: " + what +
				   " is not a whole frame (2 header bytes, the length N, N data bytes, 1 trailing "
				   "byte); the module reads as many bytes as byte 3 announces\n";
		break;
	case sim::Answers::by_shape:
		break;
	}
	return std::nullopt;
}

// --respond: the answer must have the shape the board's controller gives.
std::optional<std::string> Parser::take_respond(SimSettings &s, std::string &warning)
{
	if (!respond_->count())
		return std::nullopt;
	Bytes answer;
	if (!s.board->has_controller())
		return std::string("--respond: there is no controller with --sim ") + s.board->name;
	if (auto err = hex_arguments(respond_args_, answer, "--respond"))
		return err;
	if (auto err = answer_shape(*s.board, answer, "--respond", warning))
		return err;
	s.respond = answer;
	return std::nullopt;
}

// A script's answer lines, each in the board's shape.
std::optional<std::string> Parser::take_script_answers(SimSettings &s, std::string &warning)
{
	for (const Answer &a : answers_)
		if (auto err = answer_shape(*s.board, a.answer, a.where + ": answer", warning))
			return err;
	s.answers = answers_;
	return std::nullopt;
}

// --fault: a row of the board's controller's fault table.
std::optional<std::string> Parser::take_fault(SimSettings &s)
{
	if (!fault_->count())
		return std::nullopt;
	if (s.board->faults.empty())
		return "--fault " + fault_text_ + ": there is no controller to fault without a board (" + sim_boards() + ")";
	auto parsed = sim::parse_fault(s.board->faults, fault_text_);
	if (const std::string *err = std::get_if<std::string>(&parsed))
		return "--fault " + fault_text_ + ": " + *err;
	s.fault = std::get<sim::FaultChoice>(parsed);
	return std::nullopt;
}

// With --sim: the simulated board's settings.
ParseResult Parser::simulated()
{
	if (device_->count())
		return usage_error("--device and --sim: --device names a real device, --sim a simulated one; give one of them");
	if (board_->count())
		return usage_error("--board: for a real device; with --sim the board is known");
	if (force_->count())
		return usage_error("--force: for a real device's node; --sim has none to check");

	SimSettings s;
	std::string warning;
	s.board = board_named(sim_name_);
	s.held_open = held_open_;
	if (auto err = take_respond(s, warning))
		return usage_error(*err);
	if (auto err = take_script_answers(s, warning))
		return usage_error(*err);
	if (auto err = take_fault(s))
		return usage_error(*err);
	o_.sim = s;
	return {o_, exit_ok, "", warning};
}
#endif

ParseResult Parser::options(const std::vector<Segment> &segments)
{
	if (auto err = own_values())
		return usage_error(*err);
	if (auto err = take_steps(segments))
		return usage_error(*err);
	if (o_.raw && o_.json)
		return usage_error("--raw and --json: give one of them");
	if (o_.raw && o_.timeline)
		return usage_error("--raw and --timeline: --raw prints the answer bytes alone; leave out --timeline");
	o_.decode_as = board_named(board_name_);
	o_.answers = answers_;
	if (o_.controller_table)
		return {o_, exit_ok, "", ""};
#if GLENT_SIM
	if (sim_->count())
		return simulated();
#endif
	if (auto err = real_device_only())
		return usage_error(*err);
	if (o_.device.empty())
		return usage_error("--device: needs PATH, not an empty name");
	return {o_, exit_ok, "", ""};
}

} // namespace

const std::vector<ExitRow> &exit_rows()
{
	static const std::vector<ExitRow> rows = {
		{exit_ok, "done"},
		{exit_failure, "glentctl failed itself: its output or the trace file cannot be written, the\n"
			       "     simulated module will not load"},
		{exit_usage, "usage: an unknown command or option, bad hex or number, a script that cannot be\n"
			     "     read or has a bad line; or a call refused for what it was given: EINVAL (a\n"
			     "     command over 260 bytes, an I2C read under 4), a --len shorter than the stored\n"
			     "     frame (EPERM of a read on the UART board)"},
		{exit_device, "the device: cannot be opened (ENOENT, EACCES, EBUSY, ENODEV), is not a character\n"
			      "     device (see --force), or refused a call otherwise (EFAULT, ...)"},
		{exit_exchange, "the exchange with the controller failed: EPERM of a write, or of a read on the\n"
				"     I2C board; a short write"},
		{exit_unexpected, "a script's step did not give what the script expects after =>"},
		{exit_timeout, "a call took longer than --timeout"},
	};
	return rows;
}

std::vector<std::string> usage_lines()
{
#if GLENT_SIM
	const std::string device = "[--sim " + board_choices(sim::no_board().name) + " | --device PATH]";
#else
	const std::string device = "[--device PATH]";
#endif
	return {"glentctl " + device + " [OPTIONS] COMMAND [ARGS] [COMMAND [ARGS]]...",
		"glentctl " + device + " [OPTIONS] --file SCRIPT [COMMAND [ARGS]]..."};
}

const std::vector<Command> &commands()
{
	static const std::vector<Command> table = {
		{"send",
		 "HEX...",
		 "write one command, then read the answer (the whole stored\n"
		 "frame on the UART board, the 4 answer bytes on the I2C board)",
		 {{"glentctl send 01 a5", "one command through /dev/glent, and its answer"},
		  {"glentctl --sim pelna --timeline --trace run.vcd send 01 a5",
		   "the same on the simulated UART board, with the timeline and every line in run.vcd"},
		  {"glentctl --sim pelna --count 3 --interval 100 send 01 send 02",
		   "two commands, three times over, on one open device: one controller reset"}},
		 true,
		 false,
		 {Call::write, Call::read}},
		{"write",
		 "HEX...",
		 "write one command (on the UART board, the whole exchange)",
		 {{"glentctl --sim sm write 0x01,0xA5", "one I2C write transaction to the controller at 0x71"}},
		 true,
		 false,
		 {Call::write}},
		{"read",
		 "[--len N]",
		 "read once: the stored frame on the UART board, a new\n"
		 "4-byte answer on the I2C board",
		 {{"glentctl --sim sm --respond 11 22 33 44 read --len 4",
		   "one I2C read, the simulated controller answering 11 22 33 44"}},
		 false,
		 true,
		 {Call::read}},
		{"reopen",
		 "",
		 "close the device and open it again (on the UART board the next\n"
		 "call waits for the controller reset the open asks for; the stored\n"
		 "frame stays)",
		 {{"glentctl --sim pelna write 01 02 reopen read", "an exchange, a close and an open, then the frame still stored"},
		  {"glentctl --sim pelna -k write 01 02 read --len 4 read",
		   "several commands on one open device: a read with a short buffer (EPERM), then one that holds the frame"}},
		 false,
		 false,
		 {Call::reopen}},
	};
	return table;
}

const Command *command_named(const std::string &name)
{
	for (const Command &c : commands())
		if (name == c.name)
			return &c;
	return nullptr;
}

std::string controller_table(const Options &o)
{
	std::vector<Bytes> sent;
	for (const Step &step : o.steps) {
		const auto &calls = step.command->calls;
		if (std::find(calls.begin(), calls.end(), Call::write) == calls.end() || step.bytes.empty() ||
		    step.bytes.size() > max_command)
			continue;
		if (std::find(sent.begin(), sent.end(), step.bytes) == sent.end())
			sent.push_back(step.bytes);
	}
	for (const Answer &a : o.answers)
		if (std::find(sent.begin(), sent.end(), a.command) == sent.end())
			sent.push_back(a.command);
	std::string out;
	for (const Bytes &command : sent) {
		out += to_hex(command);
		for (const Answer &a : o.answers)
			if (a.command == command)
				out += " with " + to_hex(a.answer);
		out += "\n";
	}
	return out;
}

ParseResult parse_command_line(int argc, char **argv)
{
	std::vector<std::string> words(argv + 1, argv + argc);
	Parser p;
	if (!words.empty() && words.front() == "--complete") {
		ParseResult r;
		if (words.size() < 2)
			return usage_error("--complete: needs commands, options, boards, faults:BOARD or next WORDS...");
		r.out = p.completions(words[1], std::vector<std::string>(words.begin() + 2, words.end()));
		return r;
	}
	return p.parse(words);
}

} // namespace glentctl
