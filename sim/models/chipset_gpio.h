// SPDX-License-Identifier: MIT OR GPL-2.0
// The chipset's GPIO register block, behind its LPC bridge (lpc_bridge.h).
//
// The bridge holds GPIOBASE in its PCI configuration space; the GPIO block
// decodes 64 bytes of I/O space at GPIOBASE bits 15:6, as the chipsets do,
// wherever the firmware put it (nowhere while those bits are 0).  Each group
// of 32 lines has three 32-bit registers: GPIO_USE_SEL (1: GPIO, 0: native
// function), GP_IO_SEL (1: input, 0: output) and GP_LVL (the level: written,
// the level an output drives; read, that level for an output and the pin's
// level for an input).  A write to the GP_LVL bit of a GPIO input has no
// effect: the latch keeps its value.  Lines the chipset does not have read 0
// in every register and take no write.  GPIOBASE reads as the chipsets give
// it: bits 15:6 as written, bit 0 (I/O space) always 1, the rest 0.
//
// Other models hang off the pins: they read what a pin drives, put a level on
// a pin that the chipset does not drive, and watch a pin for changes.
#pragma once

#include "sim/host/clock.h"
#include "sim/host/port_bus.h"
#include "sim/models/lpc_bridge.h"
#include "sim/models/trace.h"
#include "sim/models/watch.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Machine;

class GpioPin {
public:
	int number() const { return number_; }
	bool is_gpio() const { return use_sel_; }
	bool is_input() const { return io_sel_; }
	// The chipset drives the pin: selected for GPIO use and an output.
	bool is_output() const { return use_sel_ && !io_sel_; }
	bool driven_level() const { return latch_; }
	// The level on the pin: what the chipset drives, or else what the world puts there.
	bool level() const { return is_output() ? latch_ : external_; }
	// The level on a line with a pull-up that nothing but the chipset drives.
	bool pulled_up_level() const { return is_output() ? latch_ : true; }

	// What another model puts on the pin when the chipset does not drive it.
	void set_external(bool level) { external_ = level; }
	bool external() const { return external_; }

	// Called, at the current virtual time, when is_output() or the driven
	// level changes, for as long as the handle returned is kept.
	using Watcher = WatchList<const GpioPin &>::Function;
	[[nodiscard]] Watch watch(Watcher w) { return watchers_.add(std::move(w)); }
	// The same with obj->*Method(pin) as the watcher: a plain call, for the
	// models that react to every edge.
	template <auto Method, typename T> [[nodiscard]] Watch watch(T *obj) { return watchers_.add<Method>(obj); }

	// When software last read this input's level (see ChipsetGpio::watch_samples).
	Nanos sampled_at() const { return sampled_at_; }

private:
	friend class ChipsetGpio;
	int number_ = 0;
	bool use_sel_ = false;
	bool io_sel_ = true;
	bool latch_ = false;
	bool external_ = true; // a pulled-up line nobody drives
	WatchList<const GpioPin &> watchers_;
	WatchList<const GpioPin &> samplers_;
	Nanos sampled_at_ = 0;
	Trace::SignalId trace_ = -1;
};

class ChipsetGpio : public PortDevice {
public:
	ChipsetGpio(Machine &machine, LpcBridge &bridge);
	~ChipsetGpio() override;

	GpioPin &pin(int n) { return pins_.at(static_cast<std::size_t>(n)); }
	int pins() const { return static_cast<int>(pins_.size()); }

	// Raw register state of a group, as after the firmware set it up: also
	// the state a reset brings it back to.
	void set_group(int group, std::uint32_t use_sel, std::uint32_t io_sel, std::uint32_t lvl);
	// The machine's reset: every register as the chipset and then its
	// firmware leave them at power-on (set_group's values, or the chipset's
	// defaults: every line a native function and an input), each changed
	// pin's watchers told.
	void reset();
	std::uint32_t use_sel(int group) const;
	std::uint32_t io_sel(int group) const;
	std::uint32_t lvl_latch(int group) const;

	// Called when software samples the pin while it is a GPIO input: a read
	// of its GP_LVL that is not the first half of a read-modify-write of
	// GP_LVL, as the next access to the block tells.  The call comes then,
	// with the read's time in the pin's sampled_at().  A bus analyser uses it
	// to see when a master samples a line.
	[[nodiscard]] Watch watch_samples(int n, GpioPin::Watcher w);

	// Shows a pin's level in the trace under scope/name.
	void trace_pin(int n, const std::string &scope, const std::string &name);

	bool claims(std::uint16_t port, int width) const override;
	std::uint32_t read(std::uint16_t port, int width) override;
	void write(std::uint16_t port, int width, std::uint32_t value) override;

	const GpioChipsetInfo &info;

private:
	enum class Reg { use_sel, io_sel, lvl };
	// The register and group at an offset from the base, if any.
	bool decode(int offset, Reg &reg, int &group) const;
	std::uint32_t read_reg(Reg reg, int group) const;
	// firmware: as the firmware's set-up leaves it, latches of inputs included.
	void write_reg(Reg reg, int group, std::uint32_t value, bool firmware = false);
	void changed(GpioPin &pin, bool was_output, bool was_level);

	// The pins' GPIO_USE_SEL, GP_IO_SEL and latch bits of each group as
	// words, kept in step with the pins by write_reg, so that a register
	// access does not visit all 32 pins.
	struct Words {
		std::uint32_t use_sel = 0, io_sel = ~0u, latch = 0;
	};
	std::uint32_t &word(Reg reg, int group);

	// A GP_LVL read whose meaning the next access tells.
	void settle_sample(bool lvl_write, int group);

	Machine &machine_;
	LpcBridge &bridge_;
	std::vector<GpioPin> pins_;
	std::array<Words, 2> words_{};
	std::array<Words, 2> power_on_{};
	std::array<std::uint32_t, 2> sampled_pins_{}; // pins with sample watchers, by group
	int sample_group_ = -1;                       // the group of a GP_LVL read not yet settled
	Nanos sample_time_ = 0;
};

} // namespace sim
