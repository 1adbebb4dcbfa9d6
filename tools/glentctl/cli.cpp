#include "cli.h"

#include "output.h"

#include <CLI/CLI.hpp>

#include <sstream>

namespace glentctl {

namespace {

constexpr std::size_t max_read_len = 65536;
// The module keeps at most this much of a UART response.
constexpr std::size_t max_frame = 259;

std::string fault_list(Board board)
{
	std::string s;
	for (const FaultHelp &f : faults_of(board)) {
		std::string usage = f.usage;
		usage.resize(std::max<std::size_t>(usage.size(), 24), ' ');
		s += "    " + usage + " " + f.what + "\n";
	}
	return s;
}

std::string footer()
{
	return "Examples:\n"
	       "  glentctl send 01 a5\n"
	       "      one command through /dev/glent, and its answer\n"
	       "  glentctl --sim pelna --timeline --trace run.vcd send 01 a5\n"
	       "      the same on the simulated UART board, with the timeline and every line in run.vcd\n"
	       "  glentctl --sim sm write 0x01,0xA5\n"
	       "      one I2C write transaction to the controller at 0x71\n"
	       "  glentctl --sim sm --respond 11 22 33 44 read --len 4\n"
	       "      one I2C read, the simulated controller answering 11 22 33 44\n"
	       "\n"
	       "HEX is bytes as 01 a5, 01a5 or 0x01,0xA5 (blanks and commas separate them; \"\" is\n"
	       "no bytes).  Anything else is refused before the device is opened.\n"
	       "\n"
	       "Fault modes of the simulated controllers (--fault NAME[:ARG]):\n"
	       "  UART board (--sim pelna):\n" +
	       fault_list(Board::pelna) +
	       "  I2C board (--sim sm):\n" + fault_list(Board::sm) +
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

Board board_named(const std::string &name)
{
	if (name == "pelna")
		return Board::pelna;
	if (name == "sm")
		return Board::sm;
	return Board::none;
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

} // namespace

ParseResult parse_command_line(int argc, char **argv)
{
	Options o;
	std::string sim_name, board_name = "auto", fault_text;
	std::vector<std::string> respond_args, hex_args;
	bool held_open = false;
	std::size_t len = o.read_len;

	CLI::App app{"Sends commands to the board's controller through the glent device and prints its\n"
		     "answers; on a simulated board it also shows what crossed the wire.",
		     "glentctl"};
	app.require_subcommand(1, 1);
	app.fallthrough();
	app.get_formatter()->column_width(26);
	app.get_formatter()->label("SUBCOMMAND", "COMMAND");
	app.footer(footer());

	auto *device = app.add_option("--device", o.device, "The device node (default /dev/glent)")->type_name("PATH");
	app.add_option("--board", board_name, "How to take a real device's answers apart (default auto: by their shape)")
		->check(one_of({"auto", "pelna", "sm"}))
		->type_name("pelna|sm|auto");
	auto *sim = app.add_option("--sim", sim_name,
				   "A simulated host with the module loaded instead of the device: the UART board,\n"
				   "the I2C board, or neither board flag")
			    ->check(one_of({"pelna", "sm", "none"}))
			    ->type_name("pelna|sm|none");
	auto *respond = app.add_option("--respond", respond_args,
				       "With --sim: the controller's answer (a whole frame on the UART board, 4 bytes\n"
				       "on the I2C board)")
				->type_name("HEX");
	auto *fault = app.add_option("--fault", fault_text, "With --sim: a fault mode of the controller (below)")
			      ->type_name("NAME[:ARG]");
	auto *held = app.add_flag("--held-open", held_open, "With --sim: another program holds the device open");
	app.add_flag("--json", o.json, "One JSON object per operation instead of text");
	auto *timeline = app.add_flag("--timeline", o.timeline,
				      "With --sim: the exchange as a table of virtual ms, module actions and the wire");
	auto *trace = app.add_option("--trace", o.trace_path, "With --sim: every line of the board as a VCD file")
			      ->type_name("FILE.vcd");

	auto *send = app.add_subcommand("send", "HEX...: write one command, then read the answer (the whole stored\n"
						"frame on the UART board, the 4 answer bytes on the I2C board)");
	send->group("Commands");
	send->footer("Example: glentctl --sim pelna --timeline send 01 a5");
	send->add_option("HEX", hex_args, "The command's bytes: 01 a5, 01a5 or 0x01,0xA5")->required()->type_name("");
	auto *write = app.add_subcommand("write", "HEX...: write one command (on the UART board, the whole exchange)");
	write->group("Commands");
	write->footer("Example: glentctl --sim sm write 0x01,0xA5");
	write->add_option("HEX", hex_args, "The command's bytes: 01 a5, 01a5 or 0x01,0xA5")->required()->type_name("");
	auto *read = app.add_subcommand("read", "[--len N]: read once: the stored frame on the UART board, a new\n"
						"4-byte answer on the I2C board");
	read->group("Commands");
	read->footer("Example: glentctl --sim sm --respond 11 22 33 44 read --len 4");
	read->add_option("--len", len, "The read buffer's size in bytes (default 260)")
		->check(CLI::Range(std::size_t(0), max_read_len))
		->type_name("N");

	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		std::ostringstream out, err;
		int code = app.exit(e, out, err);
		ParseResult r;
		r.status = code == 0 ? exit_ok : exit_usage;
		r.out = out.str();
		r.err = err.str();
		if (code != 0 && r.err.rfind("glentctl: ", 0) != 0)
			r.err = "glentctl: " + r.err;
		return r;
	}

	o.command = send->parsed() ? Command::send : write->parsed() ? Command::write : Command::read;
	o.read_len = len;
	if (o.command != Command::read)
		if (auto err = hex_arguments(hex_args, o.bytes, o.command == Command::send ? "send" : "write"))
			return usage_error(*err);
	o.decode_as = board_named(board_name);

	if (sim->count() == 0) {
		for (CLI::Option *opt : {respond, fault, held, timeline, trace})
			if (opt->count())
				return usage_error(opt->get_name() + " needs a simulated board (--sim pelna, --sim sm or --sim none)");
		return {o, exit_ok, "", ""};
	}
	if (device->count())
		return usage_error("--device names a real device; --sim uses a simulated one: give one of them");
	if (board_name != "auto")
		return usage_error("--board is for a real device; with --sim the board is known");

	SimSettings s;
	std::string warning;
	s.board = board_named(sim_name);
	s.held_open = held_open;
	if (respond->count()) {
		if (s.board == Board::none)
			return usage_error("--respond: there is no controller with --sim none");
		Bytes answer;
		if (auto err = hex_arguments(respond_args, answer, "--respond"))
			return usage_error(*err);
		if (s.board == Board::sm && answer.size() != 4)
			return usage_error("--respond: the I2C controller answers 4 bytes, not " + std::to_string(answer.size()));
		if (s.board == Board::pelna && (answer.empty() || answer.size() > max_frame))
			return usage_error("--respond: a frame is 1 to " + std::to_string(max_frame) + " bytes, not " +
					   std::to_string(answer.size()));
		if (s.board == Board::pelna && !as_frame(answer))
			warning = "glentctl: warning: --respond is not a whole frame (2 header bytes, the length N, N data "
				  "bytes, 1 trailing byte); the module reads as many bytes as byte 3 announces\n";
		s.respond = answer;
	}
	if (fault->count()) {
		FaultChoice f;
		if (auto err = parse_fault(s.board, fault_text, f))
			return usage_error(*err);
		s.fault = f;
	}
	o.sim = s;
	return {o, exit_ok, "", warning};
}

} // namespace glentctl
