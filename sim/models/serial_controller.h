// SPDX-License-Identifier: MIT OR GPL-2.0
// The on-board controller at the far end of the UART board's serial line.
//
// The protocol is SccPeer's; this is the line around it: a receiver and a
// transmitter on the two wires in the controller's own line settings, its
// reset on a chipset GPIO pin (held in reset while the pin is low), and a
// watch on the direction pin, which the module drives low while it sends and
// high while it listens.  The controller does not obey the direction line,
// it records every byte that starts against it: one that the module begins
// while the line says the module listens, or one that the controller begins
// while the line says the module sends.
#pragma once

#include "sim/models/chipset_gpio.h"
#include "sim/models/fault_mode.h"
#include "sim/models/scc_peer.h"
#include "sim/models/serial_line.h"

#include <optional>
#include <vector>

namespace sim {

class Machine;

class SerialController {
public:
	// from_module: the wire the module sends on; to_module: the one it
	// listens on.  Either pin may be null: a board without that line.
	SerialController(Machine &machine, SerialWire &from_module, SerialWire &to_module, GpioPin *reset,
			 GpioPin *direction);
	~SerialController();
	SerialController(const SerialController &) = delete;
	SerialController &operator=(const SerialController &) = delete;

	SccPeer peer;
	// Both directions; a controller set to another speed or format than the
	// UART's is the wrong-line-format fault.
	LineSettings line = line_9600_8e1;

	// Its fault modes, one row each: the peer's, and the line's wrong format.
	static const std::vector<FaultMode<SerialController>> &fault_modes();

	// Sends bytes of the controller's own accord (see SccPeer::inject).
	void inject(const SccPeer::Bytes &bytes);
	// Asks the peer again, after a change made to it from outside.
	void kick();

	bool in_reset() const { return peer.state() == SccPeer::State::reset; }

	struct Violation {
		Nanos time;
		bool by_module; // true: the module sent while the line said receive
		std::uint8_t byte;
	};
	const std::vector<Violation> &violations() const { return violations_; }

	// Each time its reset line went low: for how long, and when the module
	// began its first character after the release (the module is to leave
	// the controller its start-up time before it sends).
	struct ResetPulse {
		Nanos start;
		Nanos length; // 0 while the line is still low
		std::optional<Nanos> first_from_module;
	};
	const std::vector<ResetPulse> &resets() const { return resets_; }

	struct Received {
		Nanos time;
		std::uint8_t value;
		unsigned errors; // RxError bits
	};
	const std::vector<Received> &received() const { return received_; }

	// Forgets the records above and the peer's, so that a long run keeps
	// its memory flat.
	void clear_records()
	{
		violations_.clear();
		received_.clear();
		resets_.clear();
		peer.clear_records();
	}

private:
	void reset_changed();
	void module_started(const Character &c);
	void delivered(std::uint8_t value, unsigned errors);
	void sent();
	void woken();

	Machine &machine_;
	SerialWire &from_module_;
	SerialWire &to_module_;
	GpioPin *reset_;
	GpioPin *direction_;
	SerialReceiver receiver_;
	Watch listener_;
	bool reset_level_ = true;
	bool sending_ = false;
	Clock::EventId tx_event_ = 0;
	Clock::EventId wake_event_ = 0;
	Watch reset_watch_;
	std::vector<Violation> violations_;
	std::vector<Received> received_;
	std::vector<ResetPulse> resets_;
};

} // namespace sim
