// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/models/serial_controller.h"

#include "sim/host/machine.h"
#include "sim/models/chipset_gpio.h"

namespace sim {

// Either pin may be null, so each use of reset_ and direction_ is guarded. The receiver gets line
// through a callback instead of a copy: a fault that changes line later applies from the next
// start bit it finds.
SerialController::SerialController(Machine &machine, SerialWire &from_module, SerialWire &to_module, GpioPin *reset,
				   GpioPin *direction)
    : machine_(machine), from_module_(from_module), to_module_(to_module), reset_(reset), direction_(direction),
      receiver_(
	      machine.clock, from_module, [this] { return line; },
	      [this](std::uint8_t value, unsigned errors) { delivered(value, errors); })
{
	// Runs at each start bit the receiver finds, before the bits are sampled. The peer hears of
	// the busy line first, so the kick() after it acts on the new state and replaces any wake-up
	// planned earlier.
	receiver_.on_start = [this] {
		peer.line_busy(machine_.clock.now());
		kick();
	};
	listener_ = from_module_.listen([this](const Character &c) { module_started(c); });
	if (reset_) {
		reset_watch_ = reset_->watch([this](const GpioPin &) { reset_changed(); });
		// reset_level_ starts out true, so a pin already low here opens a pulse at once, while a
		// high one changes nothing.
		reset_changed();
	}
}

SerialController::~SerialController()
{
	// The callback and both clock events hold a bare this, so they must be gone before the members
	// are.
	listener_.reset();
	machine_.clock.cancel(tx_event_);
	machine_.clock.cancel(wake_event_);
}

void SerialController::reset_changed()
{
	bool level = reset_->level();
	if (level == reset_level_)
		return;
	reset_level_ = level;
	Nanos now = machine_.clock.now();
	if (!level) {
		resets_.push_back({now, 0, std::nullopt});
		// A character already on the wire finishes: the model cannot take
		// back bits it has put there, where a real pin would drop mid-way.
		peer.hold_in_reset(now);
		// Only the wake-up is cancelled. tx_event_ must still fire, since sent() is what clears
		// sending_; without it every later kick() would return early.
		machine_.clock.cancel(wake_event_);
		wake_event_ = 0;
	} else {
		// A length of 0 marks the pulse as open. The list can be empty here when clear_records()
		// ran while the line was low. Low at 1000 and high at 51000 gives a length of 50000.
		if (!resets_.empty() && resets_.back().length == 0)
			resets_.back().length = now - resets_.back().start;
		peer.release_reset(now);
		kick();
	}
}

void SerialController::module_started(const Character &c)
{
	// Characters that begin during the pulse (length still 0) don't count, and a later one doesn't
	// overwrite the first.
	if (!resets_.empty() && resets_.back().length != 0 && !resets_.back().first_from_module)
		resets_.back().first_from_module = c.start;
	if (direction_ && direction_->level())
		violations_.push_back({c.start, true, c.value});
}

// Called when the last stop bit ends: at 9600 8E1, 11 bits or 1145833 ns after the start edge. The
// errors go into the record only; the peer gets the value even when it arrived damaged.
void SerialController::delivered(std::uint8_t value, unsigned errors)
{
	Nanos now = machine_.clock.now();
	received_.push_back({now, value, errors});
	peer.received(now, value);
	kick();
}

void SerialController::inject(const SccPeer::Bytes &bytes)
{
	peer.inject(bytes);
	kick();
}

// The one place where transmission starts, called after whatever may change the peer's answer. At
// most one of tx_event_ and wake_event_ is pending at a time.
void SerialController::kick()
{
	// Nothing is lost by returning: sent() asks again when the character ends.
	if (sending_)
		return;
	machine_.clock.cancel(wake_event_);
	wake_event_ = 0;
	Nanos now = machine_.clock.now();
	if (std::optional<std::uint8_t> b = peer.next_byte(now)) {
		if (direction_ && !direction_->level())
			violations_.push_back({now, false, *b});
		// Set before send(), which notifies the wire's listeners before it returns: one that leads
		// back here must find the transmitter busy.
		sending_ = true;
		Spoilt spoilt;
		spoilt.parity = peer.damage() == SccPeer::Damage::parity;
		spoilt.stop_low = peer.damage() == SccPeer::Damage::framing;
		spoilt.all_low = peer.damage() == SccPeer::Damage::line_break;
		Nanos end = to_module_.send(*b, line, spoilt);
		tx_event_ = machine_.clock.at<&SerialController::sent>(end, this);
		return;
	}
	// Only a time still ahead is scheduled; one at or before now could run kick() over and over
	// without the clock moving.
	if (std::optional<Nanos> t = peer.wakeup(); t && *t > now)
		wake_event_ = machine_.clock.at<&SerialController::woken>(*t, this);
}

void SerialController::sent()
{
	tx_event_ = 0;
	sending_ = false;
	kick();
}

void SerialController::woken()
{
	wake_event_ = 0;
	kick();
}

namespace {

// A late byte waits this long unless told otherwise: well past the module's
// receive timeout of 99 polls 40 us apart.
constexpr unsigned long default_late_ms = 20;
// 99 polls of 40 us make about 4 ms, so the default is some five times the timeout.
constexpr FaultArg late_ms{"MS", 10, 1000, default_late_ms};
// A frame is at most 259 bytes: 0 to 258.
constexpr FaultArg frame_position{"POS", 10, 258, std::nullopt};

// Replaces the whole fault, so a second peer fault ousts the first. line is left alone, and a
// wrong format set earlier stays in force.
void set_peer_fault(SerialController &c, SccPeer::Fault kind, std::size_t position = 0, Nanos delay = 0,
		    std::uint8_t extra = 0)
{
	c.peer.fault = {kind, position, delay, extra};
}

} // namespace

// In each row v[i] is the i-th argument listed: for byte-late, v[0] is POS and v[1] is MS.
const std::vector<FaultMode<SerialController>> &SerialController::fault_modes()
{
	using F = SccPeer::Fault;
	static const std::vector<FaultMode<SerialController>> table = {
		{{"silent", {}, "takes the command and never answers"},
		 [](SerialController &c, const FaultValues &) { set_peer_fault(c, F::silent); }},
		{{"first-byte-late", {late_ms}, "the answer starts MS ms late (default 20)"},
		 [](SerialController &c, const FaultValues &v) { set_peer_fault(c, F::first_byte_late, 0, ms(v[0])); }},
		{{"byte-late",
		  {frame_position, late_ms},
		  "frame byte POS (0: the first) comes MS ms late (default 20; 0: on time), the rest behind it"},
		 [](SerialController &c, const FaultValues &v) { set_peer_fault(c, F::byte_late, v[0], ms(v[1])); }},
		{{"byte-missing", {frame_position}, "frame byte POS is never sent"},
		 [](SerialController &c, const FaultValues &v) { set_peer_fault(c, F::byte_missing, v[0]); }},
		{{"extra-byte", {{"HH", 16, 0xFF, 0x00}}, "one more byte (default 00) right after the frame"},
		 [](SerialController &c, const FaultValues &v) {
			 set_peer_fault(c, F::extra_byte, 0, 0, static_cast<std::uint8_t>(v[0]));
		 }},
		{{"ignore-flow-control", {}, "sends the whole frame without waiting for 0x64"},
		 [](SerialController &c, const FaultValues &) { set_peer_fault(c, F::ignore_flow_control); }},
		{{"babble", {}, "after the frame, sends bytes without end until reset"},
		 [](SerialController &c, const FaultValues &) { set_peer_fault(c, F::babble); }},
		{{"wrong-format", {}, "its UART runs 9600 8N1 instead of 8E1"},
		 [](SerialController &c, const FaultValues &) { c.line = line_9600_8n1; }},
		{{"parity-error", {frame_position}, "frame byte POS goes out with its parity bit wrong"},
		 [](SerialController &c, const FaultValues &v) { set_peer_fault(c, F::parity_error, v[0]); }},
		{{"framing-error", {frame_position}, "frame byte POS goes out with its stop bit low"},
		 [](SerialController &c, const FaultValues &v) { set_peer_fault(c, F::framing_error, v[0]); }},
		{{"unpaced-parity-error",
		  {frame_position},
		  "sends the whole frame without waiting for 0x64, frame byte POS with its parity bit wrong"},
		 [](SerialController &c, const FaultValues &v) { set_peer_fault(c, F::unpaced_parity_error, v[0]); }},
		{{"break", {frame_position}, "frame byte POS goes out as a break: the line low for a whole character"},
		 [](SerialController &c, const FaultValues &v) { set_peer_fault(c, F::line_break, v[0]); }},
	};
	return table;
}

} // namespace sim
