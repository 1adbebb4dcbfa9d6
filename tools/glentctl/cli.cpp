// SPDX-License-Identifier: MIT OR GPL-2.0
#include "cli.h"

#include "boards.h"
#include "completion.h"
#include "help.h"
#include "output.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <unistd.h>
#include <variant>

namespace glentctl {

namespace {

// Turns the command line into either checked Options or a finished result with its text and exit
// status. split_words() first parts glentctl's own options from the command segments, and CLI11
// then parses only the former, writing into the Parser's fields. After that options() checks the
// values, gathers the script's and the typed steps, and settles whether a real device or a
// simulated board is meant. Most checks return an optional message in which nullopt means go on,
// and the first message ends the parse as a usage error.
constexpr unsigned long max_count = 1'000'000;
constexpr unsigned long max_interval_ms = 3'600'000;
constexpr unsigned long max_timeout_s = 86'400;

// The last line of every usage message.
constexpr const char *usage_hint = "Run glentctl --help, or see glentctl(1).";

// Every usage message: what was given, what is wrong with it, and where to
// read more.
ParseResult usage_error(const std::string &message)
{
	ParseResult r;
	r.status = exit_usage;
	r.err = "glentctl: " + message + "\n" + usage_hint + "\n";
	return r;
}

// A whole number of at most max, in decimal digits alone.
std::optional<unsigned long long> whole_number(const std::string &s, unsigned long long max)
{
	unsigned long long n = 0;
	// from_chars on an unsigned type takes no sign and no leading blank, and reports overflow
	// through ec. It stops quietly at the first other character, so the check of end is what
	// refuses "12x" after 12 has been read.
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
	if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n > max)
		return std::nullopt;
	return n;
}

// "--sim": an option as messages name it (CLI11 names none that the help
// hides).
std::string long_name(const CLI::Option *opt) { return "--" + opt->get_lnames().front(); }

// How many characters to change, add, drop or swap to make a into b.
std::size_t distance(const std::string &a, const std::string &b)
{
	// d[i][j] is the cost of turning the first i characters of a into the first j of b. Row and
	// column 0 stand for an empty prefix, which costs one step for each character of the other.
	std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
	for (std::size_t i = 0; i <= a.size(); ++i)
		for (std::size_t j = 0; j <= b.size(); ++j) {
			if (i == 0 || j == 0) {
				d[i][j] = i + j;
				continue;
			}
			// The three choices are dropping a character of a, adding one of b, or changing one
			// into the other, which is free when they are equal.
			d[i][j] =
				std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
			// Two neighbours swapped count as one slip, not two changes: "hlep" to "help" costs 1,
			// taken from d[1][1] when i and j are both 3.
			if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
				d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
		}
	return d[a.size()][b.size()];
}

// "; did you mean --json?" for the nearest of words within two typing
// slips of word; "" when none is.
std::string suggestion(const std::string &word, const std::vector<std::string> &words)
{
	std::string best;
	// Starting at 3 lets through distances of 2 at most, and the strict comparison keeps the
	// earlier of two equally near words. The test against w.size() stops a short word being
	// offered when every character of it would have to change: "-d" is never suggested at distance
	// 2.
	std::size_t best_distance = 3;
	for (const std::string &w : words)
		if (const std::size_t d = distance(word, w); d < best_distance && d < w.size()) {
			best = w;
			best_distance = d;
		}
	return best.empty() ? "" : "; did you mean " + best + "?";
}

// Seconds as "2", "0.5" or "1.25", to the nanosecond; more than 0, at most max.
std::optional<std::uint64_t> seconds(const std::string &s, unsigned long max)
{
	std::size_t dot = s.find('.');
	// Without a dot, substr(0, npos) takes the whole text. ".5" is accepted with an empty whole
	// part, while "2." and "." are refused below.
	std::string whole = s.substr(0, dot), fraction = dot == std::string::npos ? "" : s.substr(dot + 1);
	if (whole.empty() && fraction.empty())
		return std::nullopt;
	// Ten digits would be finer than a nanosecond; they are refused, not rounded.
	if (fraction.size() > 9 || (dot != std::string::npos && fraction.empty()))
		return std::nullopt;
	std::optional<unsigned long long> w = whole.empty() ? 0ULL : whole_number(whole, max);
	std::optional<unsigned long long> f = fraction.empty() ? 0ULL : whole_number(fraction, 999'999'999);
	if (!w || !f)
		return std::nullopt;
	// This cannot overflow, because whole_number() has already held the whole part to max.
	std::uint64_t ns = *w * 1'000'000'000ULL;
	// Scales the fraction to nine digits: in "1.25" the 25 is multiplied by ten seven times to
	// 250000000, giving 1250000000 ns in all.
	for (std::size_t i = fraction.size(); i < 9; ++i)
		*f *= 10;
	ns += *f;
	// The whole part alone may equal max, so a fraction on top of it, as in "86400.5" with a max
	// of 86400, is caught only here.
	if (ns == 0 || ns > max * 1'000'000'000ULL)
		return std::nullopt;
	return ns;
}

// The command line: glentctl's own options through CLI11, the commands
// through split_words; then checked and turned into Options.
class Parser {
public:
	Parser();
	ParseResult parse(const std::vector<std::string> &words);
	// --complete WHAT [WORDS...]: the words that may come next, one a line.
	std::string completions(const std::string &what, const std::vector<std::string> &words) const
	{
		// The qualifier is needed, since the member of the same name hides the free function.
		return glentctl::completions(app_, lookup(), what, words);
	}

private:
	void declare_options();
	std::optional<Takes> takes(const std::string &word) const;
	OptionLookup lookup() const
	{
		// The lambda holds this, so a lookup must not be kept longer than its Parser.
		return [this](const std::string &w) { return takes(w); };
	}
	std::optional<std::string> own_values();
	std::optional<std::string> given_twice(const Split &split) const;
	std::vector<std::string> option_names() const;
	std::optional<std::string> take_steps(const std::vector<Segment> &segments);
	std::optional<std::string> real_device_only();
	ParseResult options(const std::vector<Segment> &segments);
#if GLENT_SIM
	ParseResult simulated();
	std::optional<std::string> take_respond(SimSettings &s, std::string &warning);
	std::optional<std::string> take_script_answers(SimSettings &s, std::string &warning);
	std::optional<std::string> take_fault(SimSettings &s);
#endif

	CLI::App app_{"", "glentctl"};
	// CLI11 keeps references to o_ and to the fields below, and fills them during app_.parse().
	// They hold only their defaults until then, and a Parser has to stay in place once built.
	Options o_;
	// Numbers are taken as text so that own_values() can apply its own ranges and quote what was
	// typed in the message.
	std::string sim_name_, board_name_ = "auto", fault_text_, script_path_, count_text_, interval_text_,
			       timeout_text_;
	// Filled by read_script() next to script_; the answers go into Options, and into the
	// simulator's settings when there is a simulated board.
	std::vector<Answer> answers_;
	std::vector<std::string> respond_args_;
	bool held_open_ = false;
	// Owned by app_. They are kept for count(), which tells an option that was given from one left
	// at its default.
	CLI::Option *device_ = nullptr, *sim_ = nullptr, *respond_ = nullptr, *fault_ = nullptr, *held_ = nullptr,
		    *timeline_ = nullptr, *trace_ = nullptr, *board_ = nullptr, *force_ = nullptr, *count_ = nullptr,
		    *interval_ = nullptr, *timeout_ = nullptr;
	std::vector<TypedStep> script_;
};

Parser::Parser()
{
	// CLI11 must not demand a subcommand, because split_words() has taken the commands out before
	// CLI11 sees the words.
	app_.require_subcommand(0, 0);
	// Unknown words then land in remaining() instead of throwing, which lets parse() report them
	// with a suggestion.
	app_.allow_extras();
	app_.set_version_flag("-V,--version", "glentctl " GLENT_VERSION, "The version, and exit");
	// This has to come before the loop below, which sets the policy only on options that exist by
	// then.
	declare_options();
	describe(app_);
	// given_twice() refuses a second value; this only lets CLI11 keep both.
	for (CLI::Option *opt : app_.get_options())
		if (opt->get_items_expected_max() == 1)
			opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void Parser::declare_options()
{
	device_ = app_.add_option("-d,--device", o_.device,
				  "The device node (default /dev/glent); it must be a\n"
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
	// A glentctl for a real device alone still knows the options of the
	// simulated boards, so as to say why it has none; its help leaves them out.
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
	// An empty group hides an option from the help and from option_names(), but it still parses,
	// so real_device_only() can refuse it by name. GLENT_SIM serves here as an expression as well
	// as in #if, so the build has to define it with a value.
	if (!GLENT_SIM)
		for (CLI::Option *opt : {sim_, respond_, fault_, held_, timeline_, trace_})
			opt->group("");
}

// Tells split_words() whether the words after an option belong to it. nullopt means the option is
// not known at all, which differs from a known one that takes nothing.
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
		// With "--sim=sm" the value is in the same word, so nothing more is taken; a bare "--sim"
		// takes one. A help word that CLI11 has no option for takes nothing either.
		return eq != std::string::npos || !opt ? Takes::nothing : of(opt);
	}
	// A short option, or several flags in one word ("-jk"), the last of
	// them perhaps with its value ("-spelna").
	for (std::size_t i = 1; i < word.size(); ++i) {
		const std::string name{'-', word[i]};
		const CLI::Option *opt = app_.get_option_no_throw(name);
		if (!opt)
			return help_word(name) && i + 1 == word.size() ? std::optional<Takes>(Takes::nothing)
								       : std::nullopt;
		// The first letter that wants a value ends the scan, since whatever follows it is that
		// value. "-s" takes the next word, "-spelna" takes none, and in "-js" the j is passed over
		// as a flag and s takes the next word.
		if (of(opt) != Takes::nothing)
			return i + 1 == word.size() ? of(opt) : Takes::nothing;
	}
	return Takes::nothing;
}

ParseResult Parser::parse(const std::vector<std::string> &words)
{
	Split split = split_words(words, lookup());
	// Help asked for within a command comes before every other check, so it is given even when an
	// option elsewhere on the line is wrong or lacks its value.
	for (const Segment &seg : split.segments)
		if (std::any_of(seg.words.begin(), seg.words.end(), help_word))
			return {std::nullopt, exit_ok, app_.get_subcommand(seg.command->name)->help(), ""};
	if (!split.missing_value.empty()) {
		const std::string &w = split.missing_value;
		// In a bundle such as "-jd" it is the last letter that lacks its value, so the lookup is
		// for "-d" and not for the whole word.
		const CLI::Option *opt =
			app_.get_option_no_throw(w.rfind("--", 0) == 0 ? w : std::string{'-', w.back()});
		std::string needs = opt ? opt->get_type_name() : "a value";
		if (opt && (opt == sim_ || opt == board_))
			needs = "a board: " + board_list(opt == sim_ ? sim::no_board().name : "auto");
		return usage_error(w + ": needs " + needs);
	}
	// CLI11's vector overload takes the words from the back, so they must be handed over in
	// reverse; in the order typed, options and values would be paired wrongly.
	std::vector<std::string> reversed(split.own.rbegin(), split.own.rend());
	try {
		app_.parse(reversed);
	} catch (const CLI::ParseError &e) {
		std::ostringstream out, err;
		// CLI11 throws for help and version too. exit() returns 0 for those and writes their text
		// to the streams, which are captured here so that nothing is printed during parsing; any
		// other status is a real error.
		if (app_.exit(e, out, err) == 0)
			return {std::nullopt, exit_ok, out.str(), err.str()};
		return usage_error(e.what());
	}
	// This can run only after app_.parse(), because it reads the values CLI11 has collected.
	if (auto err = given_twice(split))
		return usage_error(*err);
	// shell is not in the commands() table, so it is added by hand to be suggested like the rest.
	std::vector<std::string> command_words{"shell"};
	for (const Command &c : commands())
		command_words.push_back(c.name);
	for (const std::string &w : app_.remaining()) {
		// shell is accepted only as the single word left over. Any other leftover ends the parse
		// at once, so only the first is reported.
		if (w == "shell" && app_.remaining().size() == 1 && !o_.shell) {
			o_.shell = true;
			continue;
		}
		if (option_word(w))
			return usage_error("unknown option '" + w + "'" + suggestion(w, option_names()));
		return usage_error("unknown command '" + w + "'; commands: " + command_names() + ", shell" +
				   suggestion(w, command_words));
	}
	return options(split.segments);
}

// glentctl's own options as they are typed, long and short.
std::vector<std::string> Parser::option_names() const
{
	std::vector<std::string> names;
	for (const CLI::Option *opt : app_.get_options())
		if (!opt->get_group().empty()) {
			for (const std::string &n : opt->get_lnames())
				names.push_back("--" + n);
			for (const std::string &n : opt->get_snames())
				names.push_back("-" + n);
		}
	return names;
}

// An option of one value takes one: given again it is refused, naming the
// values, rather than one of them winning unseen.  --respond, of several
// values, counts by its words.
std::optional<std::string> Parser::given_twice(const Split &split) const
{
	for (const CLI::Option *opt : app_.get_options()) {
		const std::vector<std::string> &values = opt->results();
		// Flags may be repeated freely and count as 0 here. results() still holds every value
		// given, since the TakeLast policy affects only the one that is stored.
		std::size_t times = opt->get_items_expected_max() == 1 ? values.size() : 0;
		if (opt == respond_)
			times = static_cast<std::size_t>(
				std::count_if(split.own.begin(), split.own.end(), [](const std::string &w) {
					return w == "--respond" || w.rfind("--respond=", 0) == 0;
				}));
		if (times < 2)
			continue;
		// Given as pelna and then sm, --sim yields " (pelna, then sm)"; three values read "(a, b,
		// then c)". For --respond the list stays empty.
		std::string listed;
		if (opt != respond_)
			for (std::size_t i = 0; i < values.size(); ++i)
				listed += (i == 0                   ? " ("
					   : i + 1 == values.size() ? ", then "
								    : ", ") +
					  values[i] + (i + 1 == values.size() ? ")" : "");
		return long_name(opt) + " given " +
		       (times == 2 ? std::string("twice") : std::to_string(times) + " times") + listed +
		       ": give it once";
	}
	return std::nullopt;
}

// The values of glentctl's own options, checked.
std::optional<std::string> Parser::own_values()
{
	// An option that was not given leaves the default in o_ untouched. Zero rounds are refused
	// here, while an interval of 0 is allowed below.
	if (count_->count()) {
		auto n = whole_number(count_text_, max_count);
		if (!n || *n == 0)
			return "--count " + count_text_ + ": not a count of rounds; give 1 to " +
			       std::to_string(max_count);
		o_.count = static_cast<unsigned long>(*n);
	}
	if (interval_->count()) {
		auto n = whole_number(interval_text_, max_interval_ms);
		if (!n)
			return "--interval " + interval_text_ + ": not a pause in milliseconds; give 0 to " +
			       std::to_string(max_interval_ms);
		// At the largest interval this is 3600000 times 1000000, well inside 64 bits.
		o_.interval_ns = *n * 1'000'000ULL;
	}
	if (timeout_->count()) {
		o_.timeout_ns = seconds(timeout_text_, max_timeout_s);
		if (!o_.timeout_ns)
			return "--timeout " + timeout_text_ + ": not a time in seconds; give more than 0, at most " +
			       std::to_string(max_timeout_s) + " (2, 0.5)";
	}
	// Only boards with a link can be named for a real device. "auto" is not among the table's
	// names and is added here, which also lets the default pass when --board was not given.
	std::vector<std::string> boards = board_names(true);
	boards.push_back("auto");
	if (std::find(boards.begin(), boards.end(), board_name_) == boards.end())
		return "--board " + board_name_ + ": no such board; give " + board_list("auto");
#if GLENT_SIM
	// This check must come before simulated(), where board_named() would quietly turn a misspelt
	// name into the no-board entry.
	if (sim_->count() && !sim::board_named(sim_name_))
		return "--sim " + sim_name_ + ": no such board; give " + board_list(sim::no_board().name);
	if (trace_->count() && o_.trace_path.empty())
		return std::string("--trace: needs FILE.vcd, not an empty name");
#endif
	return std::nullopt;
}

// The steps of the script, then those of the command line, checked; none
// at all, on a terminal, is the interactive mode.
std::optional<std::string> Parser::take_steps(const std::vector<Segment> &segments)
{
	// The script is read first so that its steps run before the typed ones; the same call fills
	// answers_.
	if (!script_path_.empty())
		if (auto err = read_script(script_path_, script_, answers_))
			return err;
	std::vector<TypedStep> typed = script_;
	for (const Segment &seg : segments) {
		auto step = typed_step(seg, "");
		if (const std::string *err = std::get_if<std::string>(&step))
			return *err;
		typed.push_back(std::get<TypedStep>(step));
	}
	// A script is refused with shell even when it holds no command, hence the test of its path as
	// well as of the steps.
	if (o_.shell && (!typed.empty() || !script_path_.empty()))
		return "shell: commands typed a line at a time, so none with it on the command line or from --file";
	// The interactive mode is chosen unasked only when standard input is a terminal. With piped
	// input, an empty script or --controller-table, having no steps is an error instead.
	if (typed.empty() && script_path_.empty() && !o_.controller_table && isatty(STDIN_FILENO) == 1)
		o_.shell = true;
	if (typed.empty() && !o_.shell)
		return "no command given; give one of " + command_names() + ", --file SCRIPT, or shell";
	return checked_steps(typed, o_.steps);
}

// Without --sim: the options that only a simulated board has are refused.
std::optional<std::string> Parser::real_device_only()
{
	// Names the first of these that was given, in this order. When the simulator is built in,
	// options() has already sent --sim to simulated(), so sim_ itself is refused here only in a
	// build without it.
	for (CLI::Option *opt : {sim_, respond_, fault_, held_, timeline_, trace_})
		if (opt->count())
			return long_name(opt) +
			       (GLENT_SIM ? ": needs a simulated board (" + sim_boards(true) + ")"
					  : std::string(": this glentctl is built for a real device only, without the "
							"simulated boards"));
	return std::nullopt;
}

#if GLENT_SIM
// An answer (what: "--respond", "FILE:LINE: answer") must have the shape the
// board's controller gives.
std::optional<std::string> answer_shape(const sim::BoardInfo &board, const Bytes &answer, const std::string &what,
					std::string &warning)
{
	// A script's answers get here without an earlier check for a controller, so the test belongs
	// here although take_respond() makes it too.
	if (!board.has_controller())
		return what + ": there is no controller with --sim " + board.name;
	const sim::AnswerShape &shape = board.answers;
	switch (shape.kind) {
	case sim::Answers::fixed:
		if (answer.size() != shape.size)
			return what + ": " + shape.answerer + " answers " + std::to_string(shape.size) +
			       " bytes, not " + std::to_string(answer.size());
		break;
	case sim::Answers::frame:
		if (answer.empty() || answer.size() > shape.longest)
			return what + ": a frame is 1 to " + std::to_string(shape.longest) + " bytes, not " +
			       std::to_string(answer.size());
		// Only an impossible length is an error. A frame whose bytes do not add up is still used,
		// with a warning appended to those already gathered.
		if (!as_frame(answer))
			warning += "glentctl: warning: " + what +
				   " is not a whole frame (2 header bytes, the length N, N data bytes, 1 trailing "
				   "byte); the module reads as many bytes as byte 3 announces\n";
		break;
	case sim::Answers::by_shape: break;
	}
	return std::nullopt;
}

// --respond: the answer must have the shape the board's controller gives.
std::optional<std::string> Parser::take_respond(SimSettings &s, std::string &warning)
{
	if (!respond_->count())
		return std::nullopt;
	Bytes answer;
	// Tested before the bytes are read, so that a board without a controller is named as the
	// trouble even when the hex is bad as well.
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
	// Without this a board with no fault rows would go to parse_fault() with an empty table, and
	// the message could not say which boards have faults to choose from.
	if (s.board->faults.empty())
		return "--fault " + fault_text_ + ": there is no controller to fault without a board (" + sim_boards() +
		       ")";
	auto parsed = sim::parse_fault(s.board->faults, fault_text_);
	if (const std::string *err = std::get_if<std::string>(&parsed))
		return "--fault " + fault_text_ + ": " + *err;
	s.fault = std::get<sim::FaultChoice>(parsed);
	return std::nullopt;
}

// With --sim: the simulated board's settings.
ParseResult Parser::simulated()
{
	// Options that contradict --sim are refused before any of the simulator's own are looked at.
	if (device_->count())
		return usage_error(
			"--device and --sim: --device names a real device, --sim a simulated one; give one of them");
	if (board_->count())
		return usage_error("--board: for a real device; with --sim the board is known");
	if (force_->count())
		return usage_error("--force: for a real device's node; --sim has none to check");

	SimSettings s;
	std::string warning;
	// own_values() has already found this name in the table's lookup, so the fallback to the
	// no-board entry is not what decides here.
	s.board = board_named(sim_name_);
	s.held_open = held_open_;
	s.timeout_ns = o_.timeout_ns;
	if (auto err = take_respond(s, warning))
		return usage_error(*err);
	if (auto err = take_script_answers(s, warning))
		return usage_error(*err);
	if (auto err = take_fault(s))
		return usage_error(*err);
	// Set only once every check has passed. A warning travels in the error text beside exit_ok and
	// the parsed options, so a caller has to print it even on success.
	o_.sim = s;
	return {o_, exit_ok, "", warning};
}
#endif

ParseResult Parser::options(const std::vector<Segment> &segments)
{
	// The order matters: later steps rely on names and numbers checked here, and take_steps() may
	// still switch on the shell.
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
	// The table needs only the steps and answers, so this returns before the device and the
	// simulator's options are examined.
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

// Checks typed steps and appends them to steps. It stops at the first bad one and returns its
// message; steps appended before that stay in the vector, so a caller must not run them after an
// error.
std::optional<std::string> checked_steps(const std::vector<TypedStep> &typed, std::vector<Step> &steps)
{
	for (const TypedStep &t : typed) {
		Step step;
		step.command = t.command;
		step.where = t.where;
		step.expect = t.expect;
		// A step from a script has its place put before the message; one without a place gets no
		// prefix.
		const std::string at = t.where.empty() ? "" : t.where + ": ";
		if (t.command->takes_bytes)
			if (auto err = hex_arguments(t.hex, step.bytes, t.command->name))
				return at + *err;
		// Without --len, read_len keeps Step's default. A length of 0 is valid and is passed on as
		// it is.
		if (t.len) {
			auto n = whole_number(*t.len, max_read_len);
			if (!n)
				return at + t.command->name + " --len " + *t.len +
				       ": not a buffer size; give a whole number of bytes, 0 to " +
				       std::to_string(max_read_len);
			step.read_len = static_cast<std::size_t>(*n);
		}
		steps.push_back(step);
	}
	return std::nullopt;
}

// Gives one line for each distinct command, in the order first met, followed by every answer the
// script has for it.
std::string controller_table(const Options &o)
{
	std::vector<Bytes> sent;
	for (const Step &step : o.steps) {
		const auto &calls = step.command->calls;
		// Steps that never write, carry no bytes or exceed the longest command of the simulator
		// are left out.
		if (std::find(calls.begin(), calls.end(), Call::write) == calls.end() || step.bytes.empty() ||
		    step.bytes.size() > sim::longest_command())
			continue;
		if (std::find(sent.begin(), sent.end(), step.bytes) == sent.end())
			sent.push_back(step.bytes);
	}
	// Commands that appear only in answer lines are listed too, after those the steps send.
	for (const Answer &a : o.answers)
		if (std::find(sent.begin(), sent.end(), a.command) == sent.end())
			sent.push_back(a.command);
	std::string out;
	for (const Bytes &command : sent) {
		out += to_hex(command);
		// Several answers to one command stay on its line in script order, each after its own
		// "with".
		for (const Answer &a : o.answers)
			if (a.command == command)
				out += " with " + to_hex(a.answer);
		out += "\n";
	}
	return out;
}

ParseResult parse_command_line(int argc, char **argv)
{
	// argv[0] is skipped, so argc has to be at least 1.
	std::vector<std::string> words(argv + 1, argv + argc);
	// A Parser serves one command line: its steps, answers and options build up in the fields and
	// are not cleared.
	Parser p;
	// Recognised only as the very first word, and handled before parse(), so half-typed words
	// after it are completed instead of being refused.
	if (!words.empty() && words.front() == "--complete") {
		ParseResult r;
		if (words.size() < 2)
			return usage_error(
				"--complete: needs commands, options, boards, faults:BOARD or next WORDS...");
		r.out = p.completions(words[1], std::vector<std::string>(words.begin() + 2, words.end()));
		return r;
	}
	return p.parse(words);
}

} // namespace glentctl
