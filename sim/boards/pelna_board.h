// The UART board, whole: the 6300ESB's LPC bridge with its GPIO block, the
// second legacy UART at 0x2F8, and the controller on the far end of its line
// with its reset on GPIO 38 and the direction line on GPIO 19.
//
// The two wires are named for the module's side: "tx" carries what the
// module sends, "rx" what it receives.  Both, and the two pins, appear in the
// host's trace under the scope "uart".
#pragma once

#include "sim/models/chipset_gpio.h"
#include "sim/models/serial_controller.h"
#include "sim/models/serial_line.h"
#include "sim/models/uart16550.h"

#include <cstdint>
#include <memory>

namespace sim {

class Host;

struct PelnaBoardOptions {
	// Without the bridge the module finds no GPIO block: the direction and
	// reset lines are not wired to anything it can reach, and the
	// controller runs, never reset, with no direction line to watch.
	bool bridge = true;
	// I/O space indicator in bit 0; 0 leaves the block decoded nowhere.
	std::uint32_t gpiobase = 0x0481;
	bool uart = true;       // without it the ports read as all ones
	bool controller = true; // without it the line stays idle
	bool set_board_flags = true; // platform_is_pelna 1, platform_is_sm 0
};

class PelnaBoard {
public:
	static constexpr int direction_gpio = 19;
	static constexpr int reset_gpio = 38;
	static constexpr std::uint16_t uart_base = 0x2F8;

	explicit PelnaBoard(Host &host, PelnaBoardOptions options = {});
	~PelnaBoard();
	PelnaBoard(const PelnaBoard &) = delete;
	PelnaBoard &operator=(const PelnaBoard &) = delete;

	Host &host;
	std::unique_ptr<LpcBridge> bridge;
	std::unique_ptr<ChipsetGpio> gpio;
	SerialWire tx;
	SerialWire rx;
	std::unique_ptr<Uart16550> uart;
	std::unique_ptr<SerialController> controller;

	// Null without the bridge.
	GpioPin *direction() { return gpio ? &gpio->pin(direction_gpio) : nullptr; }
	GpioPin *reset() { return gpio ? &gpio->pin(reset_gpio) : nullptr; }
	SccPeer &peer() { return controller->peer; }
};

} // namespace sim
