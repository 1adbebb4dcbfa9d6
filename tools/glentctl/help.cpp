// SPDX-License-Identifier: MIT OR GPL-2.0
#include "help.h"

#include "boards.h"
#include "commands.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

namespace glentctl {

namespace {

// The usage lines, as --help, README.md and glentctl(1) show them.
std::vector<std::string> usage_lines()
{
#if GLENT_SIM
	const std::string device = "[--sim " + board_choices(sim::no_board().name) + " | --device PATH]";
#else
	const std::string device = "[--device PATH]";
#endif
	return {"glentctl " + device + " [OPTIONS] COMMAND [ARGS] [COMMAND [ARGS]]...",
		"glentctl " + device + " [OPTIONS] --file SCRIPT [COMMAND [ARGS]]...",
		"glentctl " + device + " [OPTIONS] [shell]"};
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
	       fault_lists() + "\n"
#else
	       "This glentctl is built for a real device only, without the simulated boards.\n"
	       "\n"
#endif
	       + exits;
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

} // namespace

void describe(CLI::App &app)
{
	app.description("Sends commands to the board's controller through the glent device and prints its\n"
			"answers; on a simulated board it also shows what crossed the wire.  Several\n"
			"commands run one after another on one open device, in the order given.");
	// A command takes the formatter and the footer as it is added.
	app.formatter(std::make_shared<Formatter>());
	app.get_formatter()->column_width(26);
	app.get_formatter()->label("SUBCOMMAND", "COMMAND");
	app.get_formatter()->label("SUBCOMMANDS", "COMMANDS");
	app.footer(footer());
	for (const Command &c : commands()) {
		CLI::App *sub =
			app.add_subcommand(c.name, *c.arguments ? std::string(c.arguments) + ": " + c.help : c.help);
		sub->group("Commands");
		if (!c.examples.empty())
			sub->footer(std::string("Example: ") + c.examples.back().line);
		if (c.takes_bytes)
			sub->add_option("HEX", "The command's bytes: a5 01, a501, 0xa5 0x01 or a5,01")->type_name("");
		if (c.takes_len)
			sub->add_option("-l,--len", "The read buffer's size in bytes, 0 to 65536 (default 260)")
				->type_name("N");
	}
}

} // namespace glentctl
