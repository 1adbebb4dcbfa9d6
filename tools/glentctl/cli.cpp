// SPDX-License-Identifier: MIT OR GPL-2.0
#include "cli.h"

#include "output.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <variant>

namespace glentctl {

namespace {

constexpr std::size_t max_read_len = 65536;
// The module keeps at most this much of a UART response.
constexpr std::size_t max_frame = 259;
// The longest command the module sends; a longer write fails with EINVAL.
constexpr std::size_t max_command = 260;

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
	return examples() +
	       "\n"
	       "HEX is bytes as 01 a5, 01a5 or 0x01,0xA5 (blanks and commas separate them; \"\" is\n"
	       "no bytes).  Anything else is refused before the device is opened.\n"
	       "\n"
#if GLENT_SIM
	       "Fault modes of the simulated controllers (--fault NAME[:ARG]):\n" +
	       fault_lists() +
	       "\n"
#else
	       "This glentctl is built for a real device only, without the simulated boards.\n"
	       "\n"
#endif
	       "Exit status:\n"
	       "  0  done\n"
	       "  1  glentctl failed itself (the trace file, the simulated module)\n"
	       "  2  usage: an unknown command or option, bad hex or length, a bad script line\n"
	       "  3  the device refused the call (EBUSY, ENOENT, EACCES, EINVAL, EFAULT, ...)\n"
	       "  4  the exchange with the controller failed (EPERM)\n"
	       "  5  a script's step did not give what the script expects after =>\n";
}

// The choices go in the option's type name; CLI11's own list would repeat them.
CLI::Validator one_of(std::vector<std::string> names)
{
	return CLI::IsMember(std::move(names)).description("");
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

ParseResult usage_error(const std::string &message)
{
	ParseResult r;
	r.status = exit_usage;
	r.err = "glentctl: " + message + "\nRun glentctl --help, or see glentctl(1).\n";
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

// A step as it was typed, checked when the whole command line is in.
struct TypedStep {
	const Command *command;
	std::vector<std::string> hex;
	std::string len; // empty: not given
	std::string where;
	std::optional<Expectation> expect;
};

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
		return std::string("nothing after =>; expected a result (0, 6), an errno name (EPERM) or a result and bytes");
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

// The commands declared on a CLI11 app (glentctl's own, or one for a line of
// a script); each time one is given, its words become a step.
class StepCollector {
public:
	void declare(CLI::App &app);
	std::vector<TypedStep> steps;
	std::string where; // for the steps collected from here on

private:
	std::vector<std::string> hex_;
	std::string len_;
};

void StepCollector::declare(CLI::App &app)
{
	for (const Command &c : commands()) {
		CLI::App *sub = app.add_subcommand(c.name, *c.arguments ? std::string(c.arguments) + ": " + c.help : c.help);
		sub->group("Commands");
		if (!c.examples.empty())
			sub->footer(std::string("Example: ") + c.examples.back().line);
		if (c.takes_bytes)
			sub->add_option("HEX", hex_, "The command's bytes: 01 a5, 01a5 or 0x01,0xA5")
				->required()
				->type_name("");
		if (c.takes_len)
			sub->add_option("-l,--len", len_, "The read buffer's size in bytes, 0 to 65536 (default 260)")
				->type_name("N");
		// A command may come again and again: each time it is one more step.
		sub->immediate_callback();
		sub->callback([this, &c] {
			steps.push_back({&c, hex_, len_, where, std::nullopt});
			hex_.clear();
			len_.clear();
		});
	}
}

// What CLI11 could not place: an unknown command or option.
std::optional<std::string> leftover(const std::vector<std::string> &words, bool no_steps)
{
	if (words.empty())
		return no_steps ? std::optional<std::string>("no command given; commands: " + command_names())
				: std::nullopt;
	const std::string &w = words.front();
	if (w.size() > 1 && w[0] == '-')
		return "unknown option '" + w + "'";
	return "unknown command '" + w + "'; commands: " + command_names();
}

// The command line as CLI11 leaves it, before it is checked and turned into
// Options: the raw values and the options whose presence matters.
class Parser {
public:
	Parser();
	// The parse; empty when the command line is refused (or asks for help).
	std::optional<ParseResult> parse(int argc, char **argv);
	ParseResult options();

private:
	void declare_options();
	std::string completions() const;
	std::optional<std::string> read_script();
	std::optional<std::string> answer_line(const std::string &line, const std::string &where);
	std::optional<std::string> take_steps();
	std::optional<std::string> real_device_only();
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
	std::string sim_name_, board_name_ = "auto", fault_text_, script_path_, complete_;
	std::vector<Answer> answers_;
	std::vector<std::string> respond_args_;
	bool held_open_ = false;
	CLI::Option *device_ = nullptr, *sim_ = nullptr, *respond_ = nullptr, *fault_ = nullptr, *held_ = nullptr,
		    *timeline_ = nullptr, *trace_ = nullptr;
	StepCollector command_line_;
	std::vector<TypedStep> script_;
};

Parser::Parser()
{
	app_.require_subcommand(0, 0);
	app_.fallthrough();
	app_.allow_extras();
	app_.get_formatter()->column_width(26);
	app_.get_formatter()->label("SUBCOMMAND", "COMMAND");
	app_.get_formatter()->label("SUBCOMMANDS", "COMMANDS");
	app_.footer(footer());
	app_.set_version_flag("-V,--version", "glentctl " GLENT_VERSION, "The version, and exit");
	declare_options();
	command_line_.declare(app_);
}

void Parser::declare_options()
{
	device_ = app_.add_option("-d,--device", o_.device, "The device node (default /dev/glent)")->type_name("PATH");
	std::vector<std::string> boards = board_names(true);
	boards.push_back("auto");
	app_.add_option("--board", board_name_, "How to take a real device's answers apart (default auto: by their shape)")
		->check(one_of(boards))
		->type_name(board_choices("auto"));
	app_.add_flag("-j,--json", o_.json, "One JSON object per line and operation instead of text");
	app_.add_flag("-r,--raw", o_.raw, "Only the bytes each read hands back, in hex, one line per read");
	app_.add_flag("-k,--keep-going", o_.keep_going, "After a failed command, go on with the next");
	app_.add_option("-f,--file", script_path_,
			"Commands from a file, one a line as on the command line (# comments),\n"
			"before any on the command line; \"=> 0\", \"=> EPERM\" or \"=> 6 80 01 ...\"\n"
			"after one says what its last call must give (see glentctl(1))")
		->type_name("SCRIPT");
	// For the shell's completion: the words that may come next, one a line.
	app_.add_option("--complete", complete_, "")->group("");
	// For the kernel test's controller peer: what a script sends and is answered.
	app_.add_flag("--controller-table", o_.controller_table, "")->group("");
#if GLENT_SIM
	sim_ = app_.add_option("-s,--sim", sim_name_,
			       "A simulated host with the module loaded instead of the device: the UART board,\n"
			       "the I2C board, or neither board flag")
		       ->check(one_of(board_names(false)))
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

std::optional<ParseResult> Parser::parse(int argc, char **argv)
{
	try {
		app_.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		std::ostringstream out, err;
		int code = app_.exit(e, out, err);
		ParseResult r;
		r.status = code == 0 ? exit_ok : exit_usage;
		r.out = out.str();
		r.err = err.str();
		if (code != 0 && r.err.rfind("glentctl: ", 0) != 0)
			r.err = "glentctl: " + r.err;
		return r;
	}
	if (!complete_.empty()) {
		ParseResult r;
		r.out = completions();
		return r;
	}
	return std::nullopt;
}

// --complete commands|options|boards|faults:BOARD
std::string Parser::completions() const
{
	std::string out;
	if (complete_ == "commands")
		for (const Command &c : commands())
			out += std::string(c.name) + "\n";
	if (complete_ == "options")
		for (const CLI::Option *opt : app_.get_options())
			if (!opt->get_group().empty()) {
				for (const std::string &n : opt->get_snames())
					out += "-" + n + "\n";
				for (const std::string &n : opt->get_lnames())
					out += "--" + n + "\n";
			}
#if GLENT_SIM
	if (complete_ == "boards")
		for (const std::string &n : board_names(false))
			out += n + "\n";
	if (complete_.rfind("faults:", 0) == 0)
		for (const sim::FaultRow *f : board_named(complete_.substr(7))->faults)
			out += std::string(f->name) + "\n";
#endif
	return out;
}

// --file: each line holds commands in the command line's words.
std::optional<std::string> Parser::read_script()
{
	if (script_path_.empty())
		return std::nullopt;
	std::ifstream in(script_path_);
	if (!in)
		return "cannot read " + script_path_ + ": " + std::strerror(errno);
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
		CLI::App words{"", "glentctl"};
		words.require_subcommand(0, 0);
		words.fallthrough();
		words.allow_extras();
		StepCollector collected;
		collected.where = where;
		collected.declare(words);
		try {
			words.parse(line, false);
		} catch (const CLI::ParseError &e) {
			return collected.where + ": " + e.what();
		}
		if (auto err = leftover(words.remaining(true), collected.steps.empty()))
			return collected.where + ": " + *err;
		if (expect) {
			if (collected.steps.size() != 1)
				return where + ": => is for a line of one command";
			collected.steps.back().expect = expect;
		}
		script_.insert(script_.end(), collected.steps.begin(), collected.steps.end());
	}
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
		return std::string("expected answer COMMAND with ANSWER, e.g. answer 01 a5 with a5 00 01 33 5a");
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
std::optional<std::string> Parser::take_steps()
{
	if (auto err = read_script())
		return err;
	if (auto err = leftover(app_.remaining(true), command_line_.steps.empty() && script_.empty()))
		return err;
	std::vector<TypedStep> typed = script_;
	typed.insert(typed.end(), command_line_.steps.begin(), command_line_.steps.end());
	for (const TypedStep &t : typed) {
		Step step;
		step.command = t.command;
		step.where = t.where;
		step.expect = t.expect;
		const std::string at = t.where.empty() ? "" : t.where + ": ";
		if (t.command->takes_bytes)
			if (auto err = hex_arguments(t.hex, step.bytes, t.command->name))
				return at + *err;
		if (!t.len.empty()) {
			unsigned long long n = 0;
			auto [end, ec] = std::from_chars(t.len.data(), t.len.data() + t.len.size(), n);
			if (ec != std::errc() || end != t.len.data() + t.len.size())
				return at + "--len " + t.len + ": not a number; give the read buffer's size in bytes, 0 to " +
				       std::to_string(max_read_len);
			if (n > max_read_len)
				return at + "--len " + t.len + ": more than " + std::to_string(max_read_len) + " bytes";
			step.read_len = static_cast<std::size_t>(n);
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
			return opt->get_name() + " needs a simulated board (" + sim_boards(true) + ")";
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
		return "--fault: there is no controller to fault without a board (" + sim_boards() + ")";
	auto parsed = sim::parse_fault(s.board->faults, fault_text_);
	if (const std::string *err = std::get_if<std::string>(&parsed)) {
		if (err->rfind("expected ", 0) == 0)
			return "--fault " + fault_text_ + ": " + *err;
		return "--fault: " + *err;
	}
	s.fault = std::get<sim::FaultChoice>(parsed);
	return std::nullopt;
}

// With --sim: the simulated board's settings.
ParseResult Parser::simulated()
{
	if (device_->count())
		return usage_error("--device names a real device; --sim uses a simulated one: give one of them");
	if (board_name_ != "auto")
		return usage_error("--board is for a real device; with --sim the board is known");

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

ParseResult Parser::options()
{
	if (auto err = take_steps())
		return usage_error(*err);
	if (o_.raw && o_.json)
		return usage_error("--raw and --json: give one of them");
	if (o_.raw && o_.timeline)
		return usage_error("--raw prints the answer bytes alone; leave out --timeline");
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
	return {o_, exit_ok, "", ""};
}

} // namespace

const std::vector<Command> &commands()
{
	static const std::vector<Command> table = {
		{"send",
		 "HEX...",
		 "write one command, then read the answer (the whole stored\n"
		 "frame on the UART board, the 4 answer bytes on the I2C board)",
		 {{"glentctl send 01 a5", "one command through /dev/glent, and its answer"},
		  {"glentctl --sim pelna --timeline --trace run.vcd send 01 a5",
		   "the same on the simulated UART board, with the timeline and every line in run.vcd"}},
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
	Parser p;
	if (auto refused = p.parse(argc, argv))
		return *refused;
	return p.options();
}

} // namespace glentctl
