// SPDX-License-Identifier: MIT OR GPL-2.0
// The UART board, whole: the 6300ESB's LPC bridge with its GPIO block, the
// second legacy UART at 0x2F8, and the controller on the far end of its line
// with its reset on GPIO 38 and the direction line on GPIO 19.
//
// The two wires are named for the module's side: "tx" carries what the
// module sends, "rx" what it receives.  Both, and the two pins, appear in the
// host's trace under the scope "uart".
#pragma once

#include "sim/host/host.h"
#include "sim/models/chipset_gpio.h"
#include "sim/models/serial_controller.h"
#include "sim/models/serial_line.h"
#include "sim/models/uart16550.h"

#include <cstdint>
#include <memory>

namespace sim {

struct PelnaBoardOptions {
	// Without the bridge the module finds no GPIO block: the direction and
	// reset lines are not wired to anything it can reach, and the
	// controller runs, never reset, with no direction line to watch.
	bool bridge = true;
	// I/O space indicator in bit 0; 0 leaves the block decoded nowhere.
	std::uint32_t gpiobase = 0x0481;
	bool uart = true;       // without it the ports read as all ones
	bool controller = true; // without it the line stays idle
	// Sets platform_is_pelna (and clears platform_is_sm) on the host.
	bool set_board_flags = true;
};

// Like every board, it owns its models: each part is private, reached by an
// accessor named for it, a reference; a part the options may leave out has
// a has_...() beside it, and its accessor is for use only when that is true.
class PelnaBoard {
public:
	static constexpr int direction_gpio = 19;
	static constexpr int reset_gpio = 38;
	static constexpr std::uint16_t uart_base = 0x2F8;
	// What the host kernel exports for it.
	static constexpr BoardFlags board_flags{.pelna = 1, .sm = 0};

	explicit PelnaBoard(Machine &machine, const PelnaBoardOptions &options = {});
	// On the simulated host, which also has the board flags to set.
	explicit PelnaBoard(Host &host, const PelnaBoardOptions &options = {});
	~PelnaBoard();
	PelnaBoard(const PelnaBoard &) = delete;
	PelnaBoard &operator=(const PelnaBoard &) = delete;

	bool has_bridge() const { return bridge_ != nullptr; }
	bool has_uart() const { return uart_ != nullptr; }
	bool has_controller() const { return controller_ != nullptr; }

	SerialWire &tx() { return tx_; }
	SerialWire &rx() { return rx_; }
	const SerialWire &tx() const { return tx_; }
	const SerialWire &rx() const { return rx_; }
	// Only with the bridge.
	LpcBridge &bridge() { return *bridge_; }
	ChipsetGpio &gpio() { return *gpio_; }
	const ChipsetGpio &gpio() const { return *gpio_; }
	GpioPin &direction() { return gpio_->pin(direction_gpio); }
	GpioPin &reset() { return gpio_->pin(reset_gpio); }
	// Only with the UART.
	Uart16550 &uart() { return *uart_; }
	const Uart16550 &uart() const { return *uart_; }
	// Only with the controller.
	SerialController &controller() { return *controller_; }
	const SerialController &controller() const { return *controller_; }
	SccPeer &peer() { return controller_->peer; }

private:
	// Declared in the order they hang off one another.
	std::unique_ptr<LpcBridge> bridge_;
	std::unique_ptr<ChipsetGpio> gpio_;
	SerialWire tx_;
	SerialWire rx_;
	std::unique_ptr<Uart16550> uart_;
	std::unique_ptr<SerialController> controller_;
};

} // namespace sim
