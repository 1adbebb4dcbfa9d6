// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/boards/pelna/pelna_board.h"

#include "sim/host/host.h"

namespace sim {

// The wires exist before the body runs, because the UART and the controller are built on
// references to them.
PelnaBoard::PelnaBoard(Machine &machine, const PelnaBoardOptions &options)
    : tx_(machine.clock, machine.trace, "uart", "tx"), rx_(machine.clock, machine.trace, "uart", "rx")
{
	if (options.bridge) {
		bridge_ = std::make_unique<LpcBridge>(machine, Chipset::esb6300, options.gpiobase);
		gpio_ = std::make_unique<ChipsetGpio>(machine, *bridge_);
		gpio_->trace_pin(direction_gpio, "uart", "direction");
		gpio_->trace_pin(reset_gpio, "uart", "reset");
	}
	if (options.uart)
		uart_ = std::make_unique<Uart16550>(machine, uart_base, tx_, rx_);
	// reset() and direction() go through gpio_, so the bridge branch must have run first; without
	// a bridge the controller gets null for both.
	if (options.controller)
		controller_ = std::make_unique<SerialController>(machine, tx_, rx_, has_bridge() ? &reset() : nullptr,
								 has_bridge() ? &direction() : nullptr);
}

// The cast picks the Machine constructor; a plain host would select this one again.
PelnaBoard::PelnaBoard(Host &host, const PelnaBoardOptions &options) : PelnaBoard(static_cast<Machine &>(host), options)
{
	if (options.set_board_flags)
		host.set_board(board_flags);
}

// Members go in reverse order: controller and UART before the wires they use.
PelnaBoard::~PelnaBoard() = default;

} // namespace sim
