/*
 * Builds the UART board on a host: the wires first, then, as the options ask, the bridge with its
 * GPIO block, the UART and the controller.
 */
#include "sim/boards/pelna_board.h"

#include "sim/host/host.h"

namespace sim {

PelnaBoard::PelnaBoard(Host &host, PelnaBoardOptions options)
    : host(host), tx(host.clock, host.trace, "uart", "tx"), rx(host.clock, host.trace, "uart", "rx")
{
	if (options.set_board_flags)
		host.set_board(1, 0);
	if (options.bridge) {
		bridge = std::make_unique<LpcBridge>(host, Chipset::esb6300, options.gpiobase);
		gpio = std::make_unique<ChipsetGpio>(host, *bridge);
		gpio->trace_pin(direction_gpio, "uart", "direction");
		gpio->trace_pin(reset_gpio, "uart", "reset");
	}
	if (options.uart)
		uart = std::make_unique<Uart16550>(host, uart_base, tx, rx);
	// Comes after the bridge, since reset() and direction() give null until gpio exists.
	if (options.controller)
		controller = std::make_unique<SerialController>(host, tx, rx, reset(), direction());
}

PelnaBoard::~PelnaBoard() = default;

} // namespace sim
