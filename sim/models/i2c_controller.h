// SPDX-License-Identifier: MIT OR GPL-2.0
// The board's controller as an I2C slave, at 7-bit address 0x71.
//
// It follows the bus edge by edge: START and STOP, bits shifted in on the
// rising edge of SCL, most significant bit first.  It acknowledges its
// address and every byte written to it by pulling SDA low from the falling
// edge of SCL after the eighth bit until the falling edge after the ninth.
// Addressed for reading, it puts its 4 answer bytes on SDA, most significant
// bit first, changing SDA only at falling edges of SCL, and lets go of SDA
// for the master's ACK or NACK; after an ACK it goes on with the next byte
// (0xFF once the answer is used up), after a NACK it waits for STOP.  The
// answer is the same for every read until a test sets another.
//
// Its reset input is a chipset GPIO with a pull-up: low holds it in reset,
// which lets go of SDA and forgets any transaction under way; it takes part
// again as soon as the line goes high.  The line shows in the trace as
// "i2c"/"reset".
//
// Left in the middle of a byte that it sends (the sda_held_low fault), it
// holds SDA low with a 0 of that byte, whatever its reset does, and puts the
// rest of the byte on SDA one bit at each falling edge of SCL (a hold time
// later): at the edge after the last it lets go of SDA, as it would for the
// master's ACK, and it is idle and takes part again from the next START.  A
// START or a STOP, which the master can make only while a 1 of the byte
// leaves SDA to the pull-up, ends the byte at once, as it does for every
// device.  Or it holds SDA low for ever.  Stuck again after each STOP, it
// takes SDA again once the bus-free time has passed, in the same byte.
//
// With an SCL-low timeout (the scl_low_timeout fault), as many
// microcontrollers' I2C peripherals have, it forgets the transaction under
// way when SCL stays low longer than the timeout: it lets go of SDA and
// waits for the next START, as if it had never been addressed.
//
// Every change it makes to SDA after a falling edge of SCL comes a data hold
// time after that edge, as on the part, not at the same instant; a master
// that samples SDA before SCL rises can then see the old bit or the new.
// The bus timing is checked by the bus analyser beside it (i2c_analyser.h).
#pragma once

#include "sim/host/clock.h"
#include "sim/models/chipset_gpio.h"
#include "sim/models/fault_mode.h"
#include "sim/models/i2c_bus.h"
#include "sim/models/trace.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

class Machine;

struct I2cTransaction {
	Nanos start;
	Nanos end; // the STOP, the next START or the reset that ended it; 0 while open
	bool read;
	bool stopped; // ended by a STOP
	// Data bytes after the address: received in a write, sent in a read,
	// each with the ACK of its ninth clock (the controller's in a write, the
	// master's in a read).  A byte NACKed by the controller is listed too.
	std::vector<std::uint8_t> bytes;
	std::vector<bool> acks;
};

struct I2cResetPulse {
	Nanos start;
	Nanos length; // 0 while the line is still low
};

class I2cController : public I2cDevice {
public:
	static constexpr std::uint8_t default_address = 0x71;

	enum class Fault : std::uint8_t {
		none,
		absent,          // nothing answers at the address: no ACK, nothing recorded
		nack_at_byte,    // NACKs data byte k (0: the first after the address) of a write
		held_in_reset,   // its reset stays asserted whatever the line does
		sda_held_low,    // holds SDA low, whatever its reset does, as a device stuck
				 // in the middle of a byte it sends does (see stick_in_byte)
		scl_low_timeout, // forgets a transaction whose SCL stays low too long
	};
	// hold_sda_low's count for a device that never lets go.
	static constexpr int for_ever = -1;

	I2cController(Machine &machine, I2cBus &bus, GpioPin &reset, std::uint8_t address = default_address);
	~I2cController() override;
	I2cController(const I2cController &) = delete;
	I2cController &operator=(const I2cController &) = delete;

	// Its fault modes, one row each.
	static const std::vector<FaultMode<I2cController>> &fault_modes();

	void set_answer(const std::array<std::uint8_t, 4> &answer) { answer_ = answer; }
	// byte: the data byte that nack_at_byte NACKs.  sda_held_low holds SDA
	// for ever.
	void set_fault(Fault f, int byte = 0);
	// The sda_held_low fault, let go after `pulses` falling edges of SCL
	// from now (0: not held at all), or for_ever: a byte of zeros.
	void hold_sda_low(int pulses = for_ever);
	// The sda_held_low fault in a byte whose rest is `bits`, the bit on SDA
	// now first (a 0: it holds SDA low), the others one at each falling edge
	// of SCL; `again`: stuck in the same again after every STOP.
	void stick_in_byte(const std::vector<bool> &bits, bool again = false);
	// The scl_low_timeout fault with its timeout.
	void set_scl_low_timeout(Nanos timeout);
	Fault fault() const { return fault_; }
	int nack_byte() const { return nack_byte_; }
	// Falling edges of SCL still to come before it, holding SDA low now,
	// first lets go of it (for a 1 of its byte, or for good), or for_ever; 0
	// while it does not hold SDA low.
	int sda_pulses_left() const;
	// Whether it is stuck again after each STOP.
	bool stuck_again() const { return fault_ == Fault::sda_held_low && stuck_again_; }
	// The times it forgot a transaction under its SCL-low timeout.
	std::uint64_t timeouts() const { return timeouts_; }

	bool in_reset() const { return fault_ == Fault::held_in_reset || !reset_line_; }
	// The time from a falling edge of SCL to the SDA change that follows it.
	Nanos data_hold = ns(300);
	bool pulling_sda() const { return pulling_; }

	const std::vector<I2cTransaction> &transactions() const { return transactions_; }
	const std::vector<I2cResetPulse> &resets() const { return resets_; }
	void clear_records();

	void edge(I2cEdge e, Nanos t, bool scl, bool sda) override;

private:
	enum class State : std::uint8_t {
		idle,        // waiting for a START
		address,     // shifting the address byte in
		address_ack, // pulling SDA low for the address
		receive,     // shifting a data byte in
		receive_ack, // ninth clock of a received byte
		send,        // putting an answer byte on SDA
		master_ack,  // SDA let go for the master's ACK or NACK
		ignore,      // not addressed, or NACKed: waiting for START or STOP
	};

	bool takes_part() const { return fault_ != Fault::absent && fault_ != Fault::sda_held_low && !in_reset(); }
	// An edge while stuck in its byte.  True when the edge is dealt with.
	bool stuck_edge(I2cEdge e);
	// A START or a STOP in the middle of its byte: the byte is over.
	void unstick(bool stop);
	void retake();
	void scl_low_too_long();
	// An edge as a device taking part in the bus sees it.
	void on_edge(I2cEdge e, Nanos t, bool sda);
	void drive_sda(bool level);
	// After a falling edge of SCL: the change comes data_hold later.
	void drive_sda_held(bool level);
	void hold_passed();
	void reset_changed(const GpioPin &pin);
	void end_transaction(Nanos t, bool stopped);
	// Ends the transaction under way, if any, unfinished, and lets go of SDA
	// (unless it is stuck in its byte): it takes part no more.
	void abandon(Nanos t);
	void on_scl_rise(bool sda);
	void on_scl_fall();
	void send_next_bit();
	std::uint8_t answer_byte(std::size_t i) const { return i < answer_.size() ? answer_[i] : 0xFF; }

	Machine &machine_;
	I2cBus &bus_;
	GpioPin &reset_pin_;
	Watch reset_watch_, attached_;
	const std::uint8_t address_;
	std::array<std::uint8_t, 4> answer_{};
	Fault fault_ = Fault::none;
	int nack_byte_ = 0;

	// sda_held_low: the rest of the byte, and the bit of it on SDA now; or
	// SDA held for ever.
	std::vector<bool> stuck_bits_;
	std::size_t stuck_at_ = 0;
	bool stuck_for_ever_ = false;
	bool stuck_again_ = false;
	bool retaking_ = false;
	Clock::EventId retake_event_ = 0;

	// scl_low_timeout.
	Nanos scl_timeout_ = 0;
	Clock::EventId scl_timeout_event_ = 0;
	std::uint64_t timeouts_ = 0;

	bool reset_line_ = true;
	bool pulling_ = false;
	State state_ = State::idle;
	int bits_ = 0; // bits shifted in, or put out, of the current byte
	std::uint8_t shift_ = 0;
	std::size_t send_index_ = 0; // answer byte on SDA
	bool open_ = false;          // transactions_.back() is under way
	Nanos frame_start_ = 0;      // the START that began the current frame
	Trace::SignalId trace_reset_;

	Clock::EventId hold_event_ = 0;
	bool held_level_ = true; // what SDA goes to when the hold time has passed

	std::vector<I2cTransaction> transactions_;
	std::vector<I2cResetPulse> resets_;
};

} // namespace sim
