// SPDX-License-Identifier: MIT OR GPL-2.0
// A board's LPC bridge as the PCI function that qemu's guest finds: BAR 0 is
// the bridge's GPIO block (64 I/O ports, passed to the models through the
// port bus), GPIOBASE in configuration space reads back where the firmware
// put the BAR, and the test register carries lines of text to the server.
// Every access first brings the models to the host's now.  A reset (qemu's
// system_reset, before the firmware runs again) brings the bridge and its
// GPIO block back to their power-on state.
#pragma once

#include "sim/host/machine.h"
#include "sim/models/chipset_gpio.h"
#include "sim/models/lpc_bridge.h"
#include "sim/vfio_user/vfio_user.h"

#include <cstdint>
#include <functional>
#include <string>

namespace sim::server {

// Configuration registers 0xF8 (text) and 0xFC (status) of a bridge.  A line
// is written four characters a dword at 0xF8, little-endian, and ends with
// the first NUL byte; the line is carried out then.  0xFC reads 0 when it
// worked, else 1; reads of 0xF8 then hand out the reply four characters at
// a time, NUL-padded after its end.
class TestRegister {
public:
	static constexpr std::uint32_t text = 0xF8;
	static constexpr std::uint32_t status = 0xFC;
	static bool covers(std::uint32_t offset) { return offset >= text && offset < status + 4; }

	using Run = std::function<bool(const std::string &line, std::string &reply)>;
	explicit TestRegister(Run run) : run_(std::move(run)) {}

	std::uint32_t read(std::uint32_t offset, int width);
	void write(std::uint32_t offset, int width, std::uint32_t value);
	// Forgets a line half written and a reply half read.
	void reset();

private:
	Run run_;
	std::string line_;
	std::string reply_;
	std::size_t reply_at_ = 0;
	bool ok_ = true;
};

class BridgeFunction : public vfio_user::Function {
public:
	static constexpr std::uint32_t gpio_block_size = 64;

	// sync brings the models to the host's now; run carries out a line of
	// the test register.
	BridgeFunction(Machine &machine, std::function<void()> sync, LpcBridge &bridge, ChipsetGpio &gpio,
		       TestRegister::Run run)
	    : machine_(machine), sync_(std::move(sync)), bridge_(bridge), gpio_(gpio), reg_(std::move(run))
	{}

	// Accesses to the GPIO block since the last clear.
	std::uint64_t accesses() const { return accesses_; }
	void clear_accesses() { accesses_ = 0; }
	// Resets since the server started.
	std::uint64_t resets() const { return resets_; }

	std::uint32_t bar_read(int bar, std::uint32_t offset, int width) override;
	void bar_write(int bar, std::uint32_t offset, int width, std::uint32_t value) override;
	bool config_read(std::uint32_t offset, int width, std::uint32_t &value) override;
	bool config_write(std::uint32_t offset, int width, std::uint32_t value) override;
	void bar_placed(int bar, std::uint32_t address) override;
	void reset() override;

private:
	bool in_block(int bar, std::uint32_t offset, int width) const;

	Machine &machine_;
	std::function<void()> sync_;
	LpcBridge &bridge_;
	ChipsetGpio &gpio_;
	TestRegister reg_;
	std::uint64_t accesses_ = 0;
	std::uint64_t resets_ = 0;
	std::uint32_t base_ = 0;
};

} // namespace sim::server
