// SPDX-License-Identifier: MIT OR GPL-2.0
#include "commands.h"

namespace glentctl {

const std::vector<ExitRow> &exit_rows()
{
	static const std::vector<ExitRow> rows = {
		{exit_ok, "done"},
		{exit_failure, "glentctl failed itself: its output or the trace file cannot be written, the\n"
			       "     simulated module will not load"},
		{exit_usage, "usage: an unknown command or option, bad hex or number, an option given twice, a\n"
			     "     script that cannot be read or has a bad line; or a call refused for what it was\n"
			     "     given: EINVAL (a command over 260 bytes, an I2C read under 4), a --len shorter\n"
			     "     than the stored frame (EPERM of a read on the UART board)"},
		{exit_device, "the device: cannot be opened (ENOENT, EACCES, EBUSY, ENODEV), is not a character\n"
			      "     device (see --force), or refused a call otherwise (EFAULT, ...)"},
		{exit_exchange, "the exchange with the controller failed: EPERM of a write, or of a read on the\n"
				"     I2C board; a short write; also a read's EPERM whose board cannot be told\n"
				"     (--board auto, and the kernel's lines cannot be read)"},
		{exit_unexpected, "a script's step did not give what the script expects after =>"},
		{exit_timeout, "a call took longer than --timeout"},
		{exit_interrupted, "interrupted (SIGINT, Ctrl-C): the call ran to its end, then the summary"},
	};
	return rows;
}

const std::vector<Command> &commands()
{
	// Fields are filled by position: the two bare bools are takes_bytes, then takes_len. For send,
	// true and false mean it needs HEX and has no --len. The order of calls matters too: a
	// script's expectation is checked against the last call only, so for send it judges the read,
	// not the write.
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
		 {{"glentctl --sim pelna write 01 02 reopen read",
		   "an exchange, a close and an open, then the frame still stored"},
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
	// Iterates by reference because the address of the row is returned; a copy would leave the
	// caller a dangling pointer. The match is exact and case-sensitive.
	for (const Command &c : commands())
		if (name == c.name)
			return &c;
	return nullptr;
}

std::string command_names()
{
	std::string names;
	// The std::string conversion is needed: without it both operands would be plain char pointers,
	// which cannot be added.
	for (const Command &c : commands())
		names += (names.empty() ? "" : ", ") + std::string(c.name);
	return names;
}

} // namespace glentctl
