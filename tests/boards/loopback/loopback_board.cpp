// SPDX-License-Identifier: MIT OR GPL-2.0
// The loopback board and its row in the board table, added by this object
// alone: a program linked with it has one board more.
#include "loopback_board.h"

#include "sim/boards/board_table.h"

#include <memory>

namespace testing_support {

LoopbackBoard::LoopbackBoard(sim::Host &host)
    : bridge_(host, sim::Chipset::esb6300, 0x0481), gpio_(host, bridge_), tx_(host.clock, host.trace, "loop", "tx"),
      rx_(host.clock, host.trace, "loop", "rx"), uart_(host, uart_base, tx_, rx_)
{
	gpio_.trace_pin(direction_gpio, "loop", "direction");
	// Each character on TX is on RX from its start bit on, as through a wire.
	plug_ = tx_.listen([this](const sim::Character &c) { rx_.send(c.value, c.line); });
	host.set_board(board_flags);
}

namespace {

class LoopbackAdapter : public sim::Board {
public:
	explicit LoopbackAdapter(sim::Host &host) : board_(host) {}
	// The plug answers every command with the command itself.
	void answer_with(const Bytes &) override {}
	void set_fault(const sim::FaultChoice &) override {}
	std::vector<const sim::SerialWire *> wires() const override { return {&board_.tx(), &board_.rx()}; }
	sim::Nanos drain_time() const override { return sim::ms(3); }

private:
	LoopbackBoard board_;
};

std::unique_ptr<sim::Board> attach(sim::Host &host) { return std::make_unique<LoopbackAdapter>(host); }

const sim::BoardRegistration row{{
	.name = "loopback",
	.aliases = {"echo"},
	.kind = "loopback board",
	.simulated = "the simulated loopback board",
	.flags = LoopbackBoard::board_flags,
	.link = sim::Link::uart,
	.answers = {.kind = sim::Answers::frame, .longest = 259, .longest_command = 260},
	.trace = {.signals = "loop.tx (module to plug) and loop.rx decode as UART 9600 8E1",
		  .wire_heading = "wire (tx: module to plug, rx: its echo)",
		  .uart_base = LoopbackBoard::uart_base,
		  .decoded = {"loop.tx", "loop.rx"},
		  .lines = {{"loop.direction", "module sends", "module listens"}}},
	.faults = {},
	.attach = attach,
}};

} // namespace

} // namespace testing_support
