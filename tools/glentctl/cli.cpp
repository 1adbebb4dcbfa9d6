#include "cli.h"

#include "output.h"

#include <CLI/CLI.hpp>

#include <sstream>
#include <variant>

namespace glentctl {

namespace {

constexpr std::size_t max_read_len = 65536;
// The module keeps at most this much of a UART response.
constexpr std::size_t max_frame = 259;

std::string fault_list(const sim::BoardInfo &board)
{
	std::string s;
	for (const sim::FaultSpec *f : board.faults) {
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
	       "Fault modes of the simulated controllers (--fault NAME[:ARG]):\n" +
	       fault_lists() +
	       "\n"
	       "Exit status:\n"
	       "  0  done\n"
	       "  1  glentctl failed itself (the trace file, the simulated module)\n"
	       "  2  usage: a bad option or bad hex\n"
	       "  3  the device refused the call (EBUSY, ENOENT, EACCES, EINVAL, EFAULT, ...)\n"
	       "  4  the exchange with the controller failed (EPERM)\n";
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
	r.err = "glentctl: " + message + "\nRun with --help for more information.\n";
	return r;
}

std::optional<std::string> hex_arguments(const std::vector<std::string> &args, Bytes &out, const std::string &where)
{
	if (auto err = parse_hex(args, out))
		return "not hex in " + where + ": '" + err->token + "': " + err->reason;
	return std::nullopt;
}

// The command line as CLI11 leaves it, before it is checked and turned into
// Options: the raw values and the options whose presence matters.
class Parser {
public:
	Parser();
	// What to exit with when the command line is refused or asks for help;
	// empty when it parsed.
	std::optional<ParseResult> parse(int argc, char **argv);
	ParseResult options();

private:
	void declare_options();
	void declare_commands();
	std::optional<std::string> take_command();
	std::optional<std::string> real_device_only();
	std::optional<std::string> take_respond(SimSettings &s, std::string &warning);
	std::optional<std::string> take_fault(SimSettings &s);

	CLI::App app_{"Sends commands to the board's controller through the glent device and prints its\n"
		      "answers; on a simulated board it also shows what crossed the wire.",
		      "glentctl"};
	Options o_;
	std::string sim_name_, board_name_ = "auto", fault_text_;
	std::vector<std::string> respond_args_, hex_args_;
	bool held_open_ = false;
	std::size_t len_ = o_.read_len;
	CLI::Option *device_ = nullptr, *sim_ = nullptr, *respond_ = nullptr, *fault_ = nullptr, *held_ = nullptr,
		    *timeline_ = nullptr, *trace_ = nullptr;
	std::vector<std::pair<const Command *, CLI::App *>> commands_;
};

Parser::Parser()
{
	app_.require_subcommand(1, 1);
	app_.fallthrough();
	app_.get_formatter()->column_width(26);
	app_.get_formatter()->label("SUBCOMMAND", "COMMAND");
	app_.footer(footer());
	declare_options();
	declare_commands();
}

void Parser::declare_options()
{
	device_ = app_.add_option("--device", o_.device, "The device node (default /dev/glent)")->type_name("PATH");
	std::vector<std::string> boards = board_names(true);
	boards.push_back("auto");
	app_.add_option("--board", board_name_, "How to take a real device's answers apart (default auto: by their shape)")
		->check(one_of(boards))
		->type_name(board_choices("auto"));
	sim_ = app_.add_option("--sim", sim_name_,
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
	app_.add_flag("--json", o_.json, "One JSON object per operation instead of text");
	timeline_ = app_.add_flag("--timeline", o_.timeline,
				  "With --sim: the exchange as a table of virtual ms, module actions and the wire");
	trace_ = app_.add_option("--trace", o_.trace_path, "With --sim: every line of the board as a VCD file")
			 ->type_name("FILE.vcd");
}

void Parser::declare_commands()
{
	for (const Command &c : commands()) {
		CLI::App *sub = app_.add_subcommand(c.name, std::string(c.arguments) + ": " + c.help);
		sub->group("Commands");
		if (!c.examples.empty())
			sub->footer(std::string("Example: ") + c.examples.back().line);
		if (c.takes_bytes)
			sub->add_option("HEX", hex_args_, "The command's bytes: 01 a5, 01a5 or 0x01,0xA5")
				->required()
				->type_name("");
		if (c.takes_len)
			sub->add_option("--len", len_, "The read buffer's size in bytes (default 260)")
				->check(CLI::Range(static_cast<std::size_t>(0), max_read_len))
				->type_name("N");
		commands_.push_back({&c, sub});
	}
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
	return std::nullopt;
}

// The command that was given (CLI11 lets exactly one through) and its bytes.
std::optional<std::string> Parser::take_command()
{
	for (const auto &[command, sub] : commands_)
		if (sub->parsed())
			o_.command = command;
	o_.read_len = len_;
	if (o_.command->takes_bytes)
		return hex_arguments(hex_args_, o_.bytes, o_.command->name);
	return std::nullopt;
}

// Without --sim: the options that only a simulated board has are refused.
std::optional<std::string> Parser::real_device_only()
{
	for (CLI::Option *opt : {respond_, fault_, held_, timeline_, trace_})
		if (opt->count())
			return opt->get_name() + " needs a simulated board (" + sim_boards(true) + ")";
	return std::nullopt;
}

// --respond: the answer must have the shape the board's controller gives.
std::optional<std::string> Parser::take_respond(SimSettings &s, std::string &warning)
{
	if (!respond_->count())
		return std::nullopt;
	if (!s.board->has_controller())
		return std::string("--respond: there is no controller with --sim ") + s.board->name;
	Bytes answer;
	if (auto err = hex_arguments(respond_args_, answer, "--respond"))
		return err;
	switch (s.board->answers) {
	case sim::Answers::four:
		if (answer.size() != 4)
			return "--respond: the I2C controller answers 4 bytes, not " + std::to_string(answer.size());
		break;
	case sim::Answers::frame:
		if (answer.empty() || answer.size() > max_frame)
			return "--respond: a frame is 1 to " + std::to_string(max_frame) + " bytes, not " +
			       std::to_string(answer.size());
		if (!as_frame(answer))
			warning = "glentctl: warning: --respond is not a whole frame (2 header bytes, the length N, N "
				  "data bytes, 1 trailing byte); the module reads as many bytes as byte 3 announces\n";
		break;
	case sim::Answers::by_shape:
		break;
	}
	s.respond = answer;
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

ParseResult Parser::options()
{
	if (auto err = take_command())
		return usage_error(*err);
	o_.decode_as = board_named(board_name_);

	if (sim_->count() == 0) {
		if (auto err = real_device_only())
			return usage_error(*err);
		return {o_, exit_ok, "", ""};
	}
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
	if (auto err = take_fault(s))
		return usage_error(*err);
	o_.sim = s;
	return {o_, exit_ok, "", warning};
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
	};
	return table;
}

ParseResult parse_command_line(int argc, char **argv)
{
	Parser p;
	if (auto refused = p.parse(argc, argv))
		return *refused;
	return p.options();
}

} // namespace glentctl
