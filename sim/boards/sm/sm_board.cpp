// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/boards/sm/sm_board.h"

#include "sim/host/host.h"

namespace sim {

// Builds the parts from the bridge outwards, each one taking references to those made before it.
SmBoard::SmBoard(Machine &machine, const SmBoardOptions &options)
{
	if (options.trace)
		machine.trace.enabled = true;
	// All the part pointers stay null here, though the trace may already be on.
	if (!options.bridge)
		return;

	bridge_ = std::make_unique<LpcBridge>(machine, Chipset::ich9r, options.gpiobase);
	gpio_ = std::make_unique<ChipsetGpio>(machine, *bridge_);
	// Bits 2, 3 and 4: 0x04 | 0x08 | 0x10 = 0x1C. The group is set before the bus and the
	// controller are built on these pins.
	std::uint32_t lines = 1u << scl_gpio | 1u << sda_gpio | 1u << reset_gpio;
	gpio_->set_group(0, lines, lines, lines);
	bus_ = std::make_unique<I2cBus>(machine, scl(), sda());
	decoder_ = std::make_unique<I2cDecoder>(machine, *bus_);
	analyser_ = std::make_unique<I2cAnalyser>(machine, *bus_, *gpio_, sda_gpio);
	controller_ = std::make_unique<I2cController>(machine, *bus_, reset());
}

SmBoard::SmBoard(Host &host, const SmBoardOptions &options) : SmBoard(static_cast<Machine &>(host), options)
{
	if (options.set_board_flags)
		host.set_board(board_flags);
}

void SmBoard::clear_records()
{
	// Without the bridge the pointers below are null.
	if (!has_bridge())
		return;
	controller_->clear_records();
	bus_->clear_capture();
	decoder_->clear();
	analyser_->clear();
}

} // namespace sim
