// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/models/chipset_gpio.h"

#include "sim/host/machine.h"

namespace sim {

namespace {

// Models a GPIO register block on the port bus, keeping each line both as a pin object and as a
// bit in per-group words. Port accesses are decoded to a register and group, and changes go
// through write_reg(), which updates word and pin together and lets changed() tell the trace and
// the watchers. A read of the level register on a group with sample watchers is held back until
// the next access or a reset, when settle_sample() decides whether it was a real sample. The
// object attaches itself to the bus for its whole life.
constexpr int block_size = 64;

} // namespace

ChipsetGpio::ChipsetGpio(Machine &machine, LpcBridge &bridge)
    : info(bridge.info), machine_(machine), bridge_(bridge), pins_(static_cast<std::size_t>(32 * bridge.info.groups))
{
	for (std::size_t i = 0; i < pins_.size(); ++i)
		pins_[i].number_ = static_cast<int>(i);
	machine_.ports.attach(this);
}

ChipsetGpio::~ChipsetGpio() { machine_.ports.detach(this); }

bool ChipsetGpio::claims(std::uint16_t port, int width) const
{
	std::uint16_t base = bridge_.decoded_base();
	// The whole access must fit: with base 0x480, four bytes at 0x4BC end at 0x4C0 and are
	// claimed, four at 0x4BE are not.
	return base != 0 && port >= base && port + width <= base + block_size;
}

bool ChipsetGpio::decode(int offset, Reg &reg, int &group) const
{
	// On failure reg is left unset and group is one past the last, so callers may use them only
	// after true.
	for (group = 0; group < info.groups; ++group) {
		const GpioChipsetInfo::Group &g = info.group[static_cast<std::size_t>(group)];
		if (offset == g.use_sel)
			reg = Reg::use_sel;
		else if (offset == g.io_sel)
			reg = Reg::io_sel;
		else if (offset == g.lvl)
			reg = Reg::lvl;
		else
			continue;
		return true;
	}
	return false;
}

std::uint32_t ChipsetGpio::read_reg(Reg reg, int group) const
{
	const Words &w = words_[static_cast<std::size_t>(group)];
	std::uint32_t lines = info.lines[static_cast<std::size_t>(group)];
	switch (reg) {
	case Reg::use_sel: return w.use_sel & lines;
	case Reg::io_sel: return w.io_sel & lines;
	case Reg::lvl: break;
	}
	// GPIO inputs read the pin, every other line its latch.
	std::uint32_t inputs = w.use_sel & w.io_sel & lines;
	std::uint32_t v = w.latch & ~inputs & lines;
	// bits &= bits - 1 drops the lowest set bit, so the loop visits only the inputs: 0b1010 gives
	// bit 1, then bit 3.
	for (std::uint32_t bits = inputs; bits; bits &= bits - 1) {
		int bit = __builtin_ctz(bits);
		if (pins_[static_cast<std::size_t>(group) * 32 + static_cast<std::size_t>(bit)].external_)
			v |= 1u << bit;
	}
	return v;
}

std::uint32_t &ChipsetGpio::word(Reg reg, int group)
{
	Words &w = words_[static_cast<std::size_t>(group)];
	switch (reg) {
	case Reg::use_sel: return w.use_sel;
	case Reg::io_sel: return w.io_sel;
	case Reg::lvl: break;
	}
	return w.latch;
}

// Only the pins whose bit changes can change; each is updated, word and
// pin together, before its watchers hear of it.
void ChipsetGpio::write_reg(Reg reg, int group, std::uint32_t value, bool firmware)
{
	const Words &words = words_[static_cast<std::size_t>(group)];
	std::uint32_t &w = word(reg, group);
	std::uint32_t fixed = ~info.lines[static_cast<std::size_t>(group)];
	if (reg == Reg::lvl && !firmware)
		fixed |= words.use_sel & words.io_sel;
	// Fixed bits keep their old value and so never show up as a difference. With w = 0b0110, value
	// = 0b1011 and fixed = 0b0001, value becomes 0b1010 and only bits 2 and 3 change.
	value = (value & ~fixed) | (w & fixed);
	for (std::uint32_t diff = w ^ value; diff; diff &= diff - 1) {
		int bit = __builtin_ctz(diff);
		GpioPin &p = pins_[static_cast<std::size_t>(group) * 32 + static_cast<std::size_t>(bit)];
		bool was_output = p.is_output(), was_level = p.latch_;
		bool b = (value >> bit) & 1;
		switch (reg) {
		case Reg::use_sel: p.use_sel_ = b; break;
		case Reg::io_sel: p.io_sel_ = b; break;
		case Reg::lvl: p.latch_ = b; break;
		}
		w ^= 1u << bit;
		changed(p, was_output, was_level);
	}
}

void ChipsetGpio::changed(GpioPin &p, bool was_output, bool was_level)
{
	bool now_output = p.is_output();
	// A latch change on a pin that is not driven is silent; the latch shows once the pin turns
	// into an output.
	if (now_output == was_output && (!now_output || p.latch_ == was_level))
		return;
	machine_.trace.set(p.trace_, machine_.clock.now(),
			   now_output ? static_cast<std::uint32_t>(p.latch_) : Trace::z);
	p.watchers_.notify(p);
}

Watch ChipsetGpio::watch_samples(int n, GpioPin::Watcher w)
{
	// pin() throws for a number out of range before the group array is indexed.
	GpioPin &p = pin(n);
	sampled_pins_[static_cast<std::size_t>(n / 32)] |= 1u << (n % 32);
	return p.samplers_.add(std::move(w));
}

void ChipsetGpio::settle_sample(bool lvl_write, int group)
{
	if (sample_group_ < 0)
		return;
	int g = sample_group_;
	// Cleared before the watchers run, so one that accesses the block does not settle the same
	// read twice.
	sample_group_ = -1;
	if (lvl_write && group == g)
		return; // read-modify-write: the level read only to be written back
	const Words &w = words_[static_cast<std::size_t>(g)];
	for (std::uint32_t bits = sampled_pins_[static_cast<std::size_t>(g)] & w.use_sel & w.io_sel; bits;
	     bits &= bits - 1) {
		GpioPin &p = pins_[static_cast<std::size_t>(g) * 32 + static_cast<std::size_t>(__builtin_ctz(bits))];
		p.sampled_at_ = sample_time_;
		p.samplers_.notify(p);
	}
}

std::uint32_t ChipsetGpio::read(std::uint16_t port, int width)
{
	int offset = port - bridge_.decoded_base();
	Reg reg;
	int group;
	// Byte lanes of a register read as its bytes (a 16-bit access as two);
	// anything else as zero.
	if (!decode(offset & ~3, reg, group))
		return 0;
	// The earlier read is settled first, as this one may overwrite its group and time.
	settle_sample(false, group);
	if (reg == Reg::lvl && sampled_pins_[static_cast<std::size_t>(group)]) {
		sample_group_ = group;
		sample_time_ = machine_.clock.now();
	}
	std::uint32_t v = read_reg(reg, group) >> (8 * (offset & 3));
	// A 32-bit access skips the mask because shifting 1u by 32 is undefined.
	return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

void ChipsetGpio::write(std::uint16_t port, int width, std::uint32_t value)
{
	int offset = port - bridge_.decoded_base();
	Reg reg;
	int group;
	if (!decode(offset & ~3, reg, group))
		return;
	// Settled before the write lands, so the pending read is judged by the use and direction bits
	// from before this write.
	settle_sample(reg == Reg::lvl, group);
	if (width != 4) {
		int shift = 8 * (offset & 3);
		std::uint32_t mask = ((1u << (8 * width)) - 1) << shift;
		std::uint32_t old = reg == Reg::lvl ? lvl_latch(group) : read_reg(reg, group);
		// Bytes outside the access come from the present state, so they do not change. Byte 0x80
		// at lane 1 gives shift 8 and mask 0xFF00, and sets 0x8000.
		value = (old & ~mask) | ((value << shift) & mask);
	}
	write_reg(reg, group, value);
}

void ChipsetGpio::set_group(int group, std::uint32_t use_sel, std::uint32_t io_sel, std::uint32_t lvl)
{
	// Level first, then direction, then use: a pin that turns into an output here drives its new
	// level from the start, and watchers see no stale one.
	write_reg(Reg::lvl, group, lvl, true);
	write_reg(Reg::io_sel, group, io_sel, true);
	write_reg(Reg::use_sel, group, use_sel, true);
	power_on_[static_cast<std::size_t>(group)] = {use_sel, io_sel, lvl};
}

void ChipsetGpio::reset()
{
	// A level read before the reset samples what it read: no write follows
	// it that could make it half of a read-modify-write.
	settle_sample(false, -1);
	for (int g = 0; g < info.groups; ++g) {
		const Words &w = power_on_[static_cast<std::size_t>(g)];
		// The same order as in set_group(), for the same reason; pins already in their power-on
		// state cause no notification.
		write_reg(Reg::lvl, g, w.latch, true);
		write_reg(Reg::io_sel, g, w.io_sel, true);
		write_reg(Reg::use_sel, g, w.use_sel, true);
	}
}

std::uint32_t ChipsetGpio::use_sel(int group) const { return read_reg(Reg::use_sel, group); }
std::uint32_t ChipsetGpio::io_sel(int group) const { return read_reg(Reg::io_sel, group); }

std::uint32_t ChipsetGpio::lvl_latch(int group) const { return words_[static_cast<std::size_t>(group)].latch; }

void ChipsetGpio::trace_pin(int n, const std::string &scope, const std::string &name)
{
	GpioPin &p = pin(n);
	p.trace_ = machine_.trace.signal(scope, name, 1, Trace::z);
	// changed() records only later changes, so the present state is entered once here.
	machine_.trace.set(p.trace_, machine_.clock.now(),
			   p.is_output() ? static_cast<std::uint32_t>(p.latch_) : Trace::z);
}

} // namespace sim
