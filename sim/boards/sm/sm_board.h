// SPDX-License-Identifier: MIT OR GPL-2.0
// The I2C board, whole: the ICH9R's LPC bridge with GPIOBASE set as the
// firmware leaves it, the chipset GPIO block behind it, the I2C bus on
// GPIO 2 (SCL) and GPIO 3 (SDA) with its pull-ups, and the controller at
// 0x71 with its reset input on GPIO 4, and a protocol decoder and a bus
// analyser beside the bus.
//
// The firmware leaves the three lines as GPIO inputs, so all three are
// pulled high (the controller runs) until the module drives them.  Without
// the bridge there is nothing else either: no GPIO block, bus or controller.
#pragma once

#include "sim/host/host.h"
#include "sim/models/chipset_gpio.h"
#include "sim/models/i2c_analyser.h"
#include "sim/models/i2c_bus.h"
#include "sim/models/i2c_controller.h"
#include "sim/models/i2c_decoder.h"

#include <cstdint>
#include <memory>

namespace sim {

struct SmBoardOptions {
	bool bridge = true;
	// GPIOBASE as read from configuration space: bit 0 marks I/O space, the
	// block decodes at bits 15:6 (0x0500 here).
	std::uint32_t gpiobase = 0x0501;
	// Sets platform_is_sm (and clears platform_is_pelna) on the host.
	bool set_board_flags = true;
	// Turns the host's trace on before the lines are declared.
	bool trace = true;
};

// Its parts follow the boards' rule (see PelnaBoard): private, reached by
// reference, usable only when has_bridge() says they are there.
class SmBoard {
public:
	static constexpr int scl_gpio = 2;
	static constexpr int sda_gpio = 3;
	static constexpr int reset_gpio = 4;
	// What the host kernel exports for it.
	static constexpr BoardFlags board_flags{.pelna = 0, .sm = 1};

	explicit SmBoard(Machine &machine, const SmBoardOptions &options = {});
	// On the simulated host, which also has the board flags to set.
	explicit SmBoard(Host &host, const SmBoardOptions &options = {});
	SmBoard(const SmBoard &) = delete;
	SmBoard &operator=(const SmBoard &) = delete;

	bool has_bridge() const { return bridge_ != nullptr; }
	// Only with the bridge.
	LpcBridge &bridge() { return *bridge_; }
	ChipsetGpio &gpio() { return *gpio_; }
	I2cBus &bus() { return *bus_; }
	I2cController &controller() { return *controller_; }
	I2cDecoder &decoder() { return *decoder_; }
	I2cAnalyser &analyser() { return *analyser_; }
	GpioPin &scl() { return gpio_->pin(scl_gpio); }
	GpioPin &sda() { return gpio_->pin(sda_gpio); }
	GpioPin &reset() { return gpio_->pin(reset_gpio); }

	// Forgets what the models beside the bus have recorded: the controller's
	// transactions and resets, the contentions that are over, the decoder's
	// pulses and items, the analyser's violations.  Nothing without the bridge.
	void clear_records();

private:
	// Declared in the order they hang off one another; the watchers that the
	// bus and the controller put on the pins go before the pins do.  The
	// decoder is attached first: it sees each edge before any device answers.
	std::unique_ptr<LpcBridge> bridge_;
	std::unique_ptr<ChipsetGpio> gpio_;
	std::unique_ptr<I2cBus> bus_;
	std::unique_ptr<I2cDecoder> decoder_;
	std::unique_ptr<I2cAnalyser> analyser_;
	std::unique_ptr<I2cController> controller_;
};

} // namespace sim
