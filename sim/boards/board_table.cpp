// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/boards/board_table.h"

#include "sim/boards/pelna/pelna_adapter.h"
#include "sim/boards/pelna/pelna_board.h"
#include "sim/boards/sm/sm_adapter.h"
#include "sim/boards/sm/sm_board.h"

#include "glent/glent.h"

#include <algorithm>

namespace sim {

namespace {

// A response frame: two header bytes, the length byte, at most 255 data
// bytes and the trailing byte.
constexpr std::size_t longest_frame = 3 + 255 + 1;

// Holds the rows that the lookups below read and that a registration extends. They are a local
// static, built on the first call, so a BoardRegistration in another source file finds them ready
// whatever the order of static initialisation. A push_back may move the rows, so a pointer or
// reference into the table lasts only until the next registration.
std::vector<BoardInfo> &table()
{
	static std::vector<BoardInfo> rows = {
		{
			.name = "none",
			.aliases = {},
			.kind = "host with neither board flag",
			.simulated = "a simulated host with neither board flag",
			.flags = {},
			.link = Link::none,
			.answers = {},
			.trace = {},
			.faults = {},
			.attach = nullptr,
		},
		{
			.name = "pelna",
			.aliases = {"uart"},
			.kind = "UART board",
			.simulated = "the simulated UART board",
			.flags = PelnaBoard::board_flags,
			.link = Link::uart,
			.answers = {.kind = Answers::frame,
				    .longest = longest_frame,
				    .longest_command = glent::GLENT_MSG_SIZE},
			.trace = {.signals = "uart.tx (module to controller) and uart.rx decode as UART 9600 8E1",
				  .wire_heading = "wire (tx: module to controller, rx: back)",
				  .uart_base = PelnaBoard::uart_base,
				  .decoded = {"uart.tx", "uart.rx"},
				  .lines = {{"uart.reset", "controller held in reset", "controller runs"},
					    {"uart.direction", "module sends", "module listens"}}},
			.faults = pelna_fault_rows(),
			.attach = attach_pelna,
		},
		{
			.name = "sm",
			.aliases = {"vask", "i2c"},
			.kind = "I2C board",
			.simulated = "the simulated I2C board",
			.flags = SmBoard::board_flags,
			.link = Link::i2c,
			.answers = {.kind = Answers::fixed,
				    .size = glent::GLENT_I2C_ANSWER,
				    .answerer = "the I2C controller",
				    .longest_command = glent::GLENT_MSG_SIZE},
			.trace = {.signals = "i2c.scl and i2c.sda decode as I2C, controller at 0x71",
				  .wire_heading = "wire (I2C, controller at 0x71)",
				  .decoded = {"i2c.scl", "i2c.sda", "i2c.contention"},
				  .lines = {{"i2c.reset", "controller held in reset", "controller runs"}}},
			.faults = sm_fault_rows(),
			.attach = attach_sm,
		},
	};
	return rows;
}

} // namespace

// The canonical name comes first, so the pelna row gives pelna, then uart.
std::vector<std::string> BoardInfo::names() const
{
	std::vector<std::string> n{name};
	n.insert(n.end(), aliases.begin(), aliases.end());
	return n;
}

const std::vector<BoardInfo> &boards() { return table(); }

// The match is exact and case-sensitive, and the first row in table order wins: i2c finds the sm
// row through its alias, while a registered row that repeats a name already taken is not found by
// it.
const BoardInfo *board_named(std::string_view name)
{
	for (const BoardInfo &b : boards())
		for (const std::string &n : b.names())
			if (n == name)
				return &b;
	return nullptr;
}

// Relies on the none row being first in the table; registrations only append, so they cannot
// displace it.
const BoardInfo &no_board() { return boards().front(); }

// A row whose limit is 0, such as none, leaves the maximum as it is.
std::size_t longest_command()
{
	std::size_t longest = 0;
	for (const BoardInfo &b : boards())
		longest = std::max(longest, b.answers.longest_command);
	return longest;
}

BoardRegistration::BoardRegistration(BoardInfo row) { table().push_back(std::move(row)); }

} // namespace sim
