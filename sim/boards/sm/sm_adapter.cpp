// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/boards/sm/sm_adapter.h"

#include "sim/boards/sm/sm_board.h"

#include <array>

namespace sim {

namespace {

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

} // namespace

std::unique_ptr<Board> attach_sm(Host &host) { return std::make_unique<SmAdapter>(host); }

std::vector<const FaultRow *> sm_fault_rows() { return SmAdapter::Faults::rows(); }

} // namespace sim
