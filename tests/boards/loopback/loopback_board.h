// SPDX-License-Identifier: MIT OR GPL-2.0
// A throw-away board for the tests of the board table: the UART board's
// chipset and UART as the module finds them, with a loopback plug where the
// controller's serial line would be.  The plug joins TX to RX, so whatever
// the module sends comes back at once, bit for bit: a command that is a
// whole frame is its own answer.  It is here, not in sim/boards, to show
// that a folder and a row are all that glentctl, its timeline and its trace
// need of a board.
#pragma once

#include "sim/host/host.h"
#include "sim/models/chipset_gpio.h"
#include "sim/models/serial_line.h"
#include "sim/models/uart16550.h"
#include "sim/models/watch.h"

#include <cstdint>

namespace testing_support {

class LoopbackBoard {
public:
	// Where the module looks for its UART and its direction line with
	// platform_is_pelna set.
	static constexpr std::uint16_t uart_base = 0x2F8;
	static constexpr int direction_gpio = 19;
	static constexpr sim::BoardFlags board_flags{.pelna = 1, .sm = 0};

	explicit LoopbackBoard(sim::Host &host);
	LoopbackBoard(const LoopbackBoard &) = delete;
	LoopbackBoard &operator=(const LoopbackBoard &) = delete;

	const sim::SerialWire &tx() const { return tx_; }
	const sim::SerialWire &rx() const { return rx_; }

private:
	sim::LpcBridge bridge_;
	sim::ChipsetGpio gpio_;
	sim::SerialWire tx_, rx_;
	sim::Uart16550 uart_;
	sim::Watch plug_;
};

} // namespace testing_support
