// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/boards/board_table.h"

#include "sim/boards/pelna_board.h"
#include "sim/boards/sm_board.h"

#include <array>

namespace sim {

namespace {

// The UART board for a tool: the controller answers every command with the
// one frame it is given, or as the model does when it is given none.
class PelnaAdapter : public Board {
public:
	using Faults = FaultParts<SerialController, Uart16550, LpcBridge>;

	explicit PelnaAdapter(Host &host) : board_(host) {}

	void answer_with(const Bytes &answer) override { answer_ = answer; }
	void before_write(const Bytes &command) override
	{
		board_.peer().clear_scripts();
		if (!answer_.empty())
			board_.peer().script(command, answer_);
	}
	void set_fault(const FaultChoice &c) override
	{
		Faults::apply(c, board_.controller(), board_.uart(), board_.bridge());
	}
	std::vector<const SerialWire *> wires() const override { return {&board_.tx(), &board_.rx()}; }
	// A character at 9600 8E1 takes 1.15 ms.
	Nanos drain_time() const override { return ms(3); }

private:
	PelnaBoard board_;
	Bytes answer_;
};

class SmAdapter : public Board {
public:
	using Faults = FaultParts<I2cController, LpcBridge>;

	// The trace is the host's to turn on or leave off.
	explicit SmAdapter(Host &host) : board_(host, SmBoardOptions{.trace = false}) {}

	void answer_with(const Bytes &answer) override
	{
		std::array<std::uint8_t, 4> a{};
		for (std::size_t i = 0; i < a.size() && i < answer.size(); ++i)
			a[i] = answer[i];
		board_.controller().set_answer(a);
	}
	void set_fault(const FaultChoice &c) override { Faults::apply(c, board_.controller(), board_.bridge()); }

private:
	SmBoard board_;
};

template <typename B> std::unique_ptr<Board> attach(Host &host) { return std::make_unique<B>(host); }

} // namespace

std::vector<std::string> BoardInfo::names() const
{
	std::vector<std::string> n{name};
	n.insert(n.end(), aliases.begin(), aliases.end());
	return n;
}

const std::vector<BoardInfo> &boards()
{
	static const std::vector<BoardInfo> table = {
		{"none", {}, "host with neither board flag", "a simulated host with neither board flag", {}, Link::none,
		 Answers::by_shape, "", "wire", {}, nullptr},
		{"pelna", {"uart"}, "UART board", "the simulated UART board", {.pelna = 1, .sm = 0}, Link::uart,
		 Answers::frame, "uart.tx (module to controller) and uart.rx decode as UART 9600 8E1",
		 "wire (tx: module to controller, rx: back)", PelnaAdapter::Faults::rows(),
		 attach<PelnaAdapter>},
		{"sm", {"vask", "i2c"}, "I2C board", "the simulated I2C board", {.pelna = 0, .sm = 1}, Link::i2c,
		 Answers::four, "i2c.scl and i2c.sda decode as I2C, controller at 0x71", "wire (I2C, controller at 0x71)",
		 SmAdapter::Faults::rows(), attach<SmAdapter>},
	};
	return table;
}

const BoardInfo *board_named(std::string_view name)
{
	for (const BoardInfo &b : boards())
		for (const std::string &n : b.names())
			if (n == name)
				return &b;
	return nullptr;
}

const BoardInfo &no_board() { return boards().front(); }

} // namespace sim
