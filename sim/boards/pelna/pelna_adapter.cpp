// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/boards/pelna/pelna_adapter.h"

#include "sim/boards/pelna/pelna_board.h"

namespace sim {

namespace {

// Keeps one answer for the board and scripts it into the controller's peer again before each
// write, against the command about to be sent.
class PelnaAdapter : public Board {
public:
	using Faults = FaultParts<SerialController, Uart16550, LpcBridge>;

	// Default options build the bridge, the UART and the controller, so the accessors used below
	// have a part behind them.
	explicit PelnaAdapter(Host &host) : board_(host) {}

	void answer_with(const Bytes &answer) override { answer_ = answer; }
	void before_write(const Bytes &command) override
	{
		// Without this, answers scripted for earlier commands would stay beside the new one, even
		// after answer_ has been emptied.
		board_.peer().clear_scripts();
		if (!answer_.empty())
			board_.peer().script(command, answer_);
	}
	void set_fault(const FaultChoice &c) override
	{
		// The parts go in the order that Faults lists their types.
		Faults::apply(c, board_.controller(), board_.uart(), board_.bridge());
	}
	std::vector<const SerialWire *> wires() const override { return {&board_.tx(), &board_.rx()}; }
	// A character at 9600 8E1 takes 1.15 ms.
	Nanos drain_time() const override { return ms(3); }

private:
	PelnaBoard board_;
	Bytes answer_;
};

} // namespace

std::unique_ptr<Board> attach_pelna(Host &host) { return std::make_unique<PelnaAdapter>(host); }

std::vector<const FaultRow *> pelna_fault_rows() { return PelnaAdapter::Faults::rows(); }

} // namespace sim
