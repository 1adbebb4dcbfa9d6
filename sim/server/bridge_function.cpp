// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/server/bridge_function.h"

namespace sim::server {

namespace {

std::uint32_t all_ones(int width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

// The bytes of a register at offset into it, as an access of width reads them.
std::uint32_t lanes(std::uint32_t reg, std::uint32_t offset, int width)
{
	return (reg >> (8 * offset)) & all_ones(width);
}

} // namespace

std::uint32_t TestRegister::read(std::uint32_t offset, int width)
{
	if (offset >= status)
		return lanes(ok_ ? 0 : 1, offset - status, width);
	std::uint32_t v = 0;
	for (int i = 0; i < width; ++i) {
		std::uint8_t c = reply_at_ < reply_.size() ? static_cast<std::uint8_t>(reply_[reply_at_]) : 0;
		++reply_at_;
		v |= static_cast<std::uint32_t>(c) << (8 * i);
	}
	return v;
}

void TestRegister::write(std::uint32_t offset, int width, std::uint32_t value)
{
	if (offset >= status)
		return;
	for (int i = 0; i < width; ++i) {
		char c = static_cast<char>((value >> (8 * i)) & 0xFF);
		if (c != 0) {
			// A line longer than any command is cut off, not kept growing.
			if (line_.size() < 4096)
				line_ += c;
			continue;
		}
		reply_.clear();
		reply_at_ = 0;
		ok_ = run_(line_, reply_);
		line_.clear();
		return;
	}
}

void TestRegister::reset()
{
	line_.clear();
	reply_.clear();
	reply_at_ = 0;
	ok_ = true;
}

std::uint32_t BridgeFunction::bar_read(int bar, std::uint32_t offset, int width)
{
	if (!in_block(bar, offset, width))
		return all_ones(width);
	sync_();
	++accesses_;
	return machine_.ports.read(static_cast<std::uint16_t>(base_ + offset), width);
}

void BridgeFunction::bar_write(int bar, std::uint32_t offset, int width, std::uint32_t value)
{
	if (!in_block(bar, offset, width))
		return;
	sync_();
	++accesses_;
	machine_.ports.write(static_cast<std::uint16_t>(base_ + offset), width, value & all_ones(width));
}

bool BridgeFunction::config_read(std::uint32_t offset, int width, std::uint32_t &value)
{
	if (TestRegister::covers(offset)) {
		sync_();
		value = reg_.read(offset, width);
		return true;
	}
	const auto g = static_cast<std::uint32_t>(bridge_.info.gpiobase_offset);
	if (offset < g || offset + static_cast<std::uint32_t>(width) > g + 4)
		return false;
	// With the bridge's reads failing, the guest's configuration cycle
	// finds nobody: all ones.
	std::uint32_t reg = bridge_.config_reads_fail ? 0xFFFFFFFFu : bridge_.gpiobase();
	value = lanes(reg, offset - g, width);
	return true;
}

bool BridgeFunction::config_write(std::uint32_t offset, int width, std::uint32_t value)
{
	if (TestRegister::covers(offset)) {
		sync_();
		reg_.write(offset, width, value);
		return true;
	}
	// GPIOBASE is where BAR 0 is: qemu sends the block's ports there
	// and nowhere else, so a write to GPIOBASE itself moves nothing.
	const auto g = static_cast<std::uint32_t>(bridge_.info.gpiobase_offset);
	return offset + static_cast<std::uint32_t>(width) > g && offset < g + 4;
}

void BridgeFunction::bar_placed(int bar, std::uint32_t address)
{
	if (bar != 0)
		return;
	base_ = address & 0xFFFF & ~(gpio_block_size - 1);
	bridge_.set_gpiobase(base_ | 1);
}

// BAR 0 is unplaced again, so GPIOBASE reads as at power-on (its I/O space
// bit alone) until the firmware places the BAR anew, and the GPIO block's
// registers are the chipset's after a reset: the lines it drove let go.
void BridgeFunction::reset()
{
	sync_();
	++resets_;
	base_ = 0;
	bridge_.set_gpiobase(0);
	gpio_.reset();
	reg_.reset();
}

bool BridgeFunction::in_block(int bar, std::uint32_t offset, int width) const
{
	return bar == 0 && base_ != 0 && offset < gpio_block_size &&
	       offset + static_cast<std::uint32_t>(width) <= gpio_block_size;
}

} // namespace sim::server
