// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/models/i2c_controller.h"

#include "sim/host/machine.h"

namespace sim {

namespace {
// A device that takes SDA again after a STOP waits the standard-mode bus
// free time first, as for a START of its own.
constexpr Nanos bus_free_time = ns(4700);
} // namespace

// The reset level is taken as found: a line already low here makes no entry in resets_, which
// reset_changed() fills on a fall.
I2cController::I2cController(Machine &machine, I2cBus &bus, GpioPin &reset, std::uint8_t address)
    : machine_(machine), bus_(bus), reset_pin_(reset), address_(address)
{
	// The reset input has a pull-up: a pin that does not drive it leaves it high.
	reset_line_ = reset_pin_.pulled_up_level();
	reset_pin_.set_external(reset_line_);
	trace_reset_ = machine_.trace.signal("i2c", "reset", 1, reset_line_);
	reset_watch_ = reset_pin_.watch([this](const GpioPin &pin) { reset_changed(pin); });
	attached_ = bus_.attach(*this);
}

I2cController::~I2cController()
{
	// The events call back into this object, so none may be left pending when it goes.
	machine_.clock.cancel(hold_event_);
	machine_.clock.cancel(retake_event_);
	machine_.clock.cancel(scl_timeout_event_);
	attached_.reset();
}

// Puts every setting of the stuck faults back to its default, which is to hold for ever.
// stick_in_byte() therefore calls this first and fills in its bits afterwards.
void I2cController::set_fault(Fault f, int byte)
{
	Fault was = fault_;
	fault_ = f;
	nack_byte_ = byte;
	stuck_bits_.clear();
	stuck_at_ = 0;
	stuck_for_ever_ = true;
	stuck_again_ = false;
	machine_.clock.cancel(retake_event_);
	retake_event_ = 0;
	machine_.clock.cancel(scl_timeout_event_);
	scl_timeout_event_ = 0;
	if (!takes_part()) {
		abandon(machine_.clock.now());
	} else if (was == Fault::sda_held_low) {
		// The pull of the old fault would otherwise stay on the bus. Idle makes the device wait
		// for the next START.
		drive_sda(true);
		state_ = State::idle;
	}
	if (fault_ == Fault::sda_held_low)
		drive_sda(false);
}

// Three pulses become the bits 0, 0, 0: SDA is let go after the third falling edge of SCL. Zero
// pulses give no bits, and so no fault.
void I2cController::hold_sda_low(int pulses)
{
	if (pulses == for_ever)
		set_fault(Fault::sda_held_low);
	else
		stick_in_byte(std::vector<bool>(static_cast<std::size_t>(pulses), false));
}

void I2cController::stick_in_byte(const std::vector<bool> &bits, bool again)
{
	set_fault(bits.empty() ? Fault::none : Fault::sda_held_low);
	if (bits.empty())
		return;
	stuck_for_ever_ = false;
	stuck_bits_ = bits;
	stuck_again_ = again;
	drive_sda(bits[0]);
}

// A running timeout is cancelled by set_fault(); the new limit counts from the next falling edge
// of SCL.
void I2cController::set_scl_low_timeout(Nanos timeout)
{
	set_fault(Fault::scl_low_timeout);
	scl_timeout_ = timeout;
}

// Counts the falling edges until the device lets SDA go. Bits 0, 0, 1 give 2 at the start; with no
// 1 to come, the end of the byte counts, so 0, 0, 0 gives 2 after one pulse. It is 0 while the
// current bit is 1.
int I2cController::sda_pulses_left() const
{
	if (fault_ != Fault::sda_held_low)
		return 0;
	if (stuck_for_ever_)
		return for_ever;
	if (stuck_at_ >= stuck_bits_.size() || stuck_bits_[stuck_at_])
		return 0;
	for (std::size_t j = stuck_at_ + 1; j < stuck_bits_.size(); ++j)
		if (stuck_bits_[j])
			return static_cast<int>(j - stuck_at_);
	return static_cast<int>(stuck_bits_.size() - stuck_at_);
}

void I2cController::clear_records()
{
	transactions_.clear();
	resets_.clear();
	open_ = false;
}

void I2cController::drive_sda(bool level)
{
	// A change still waiting out its hold time is dropped even if the level is already right, or
	// it would later undo this one.
	machine_.clock.cancel(hold_event_);
	hold_event_ = 0;
	if (pulling_ == !level)
		return;
	// Set before the call, because pull_sda() can report the new edge back to edge() before it
	// returns.
	pulling_ = !level;
	bus_.pull_sda(this, pulling_);
}

// At most one change waits at a time: a newer one replaces it, and drive_sda() cancels it.
void I2cController::drive_sda_held(bool level)
{
	machine_.clock.cancel(hold_event_);
	held_level_ = level;
	hold_event_ = machine_.clock.at<&I2cController::hold_passed>(machine_.clock.now() + data_hold, this);
}

void I2cController::hold_passed()
{
	// The event has fired, so its id is cleared before drive_sda() would cancel it.
	hold_event_ = 0;
	drive_sda(held_level_);
}

void I2cController::reset_changed(const GpioPin &pin)
{
	bool level = pin.pulled_up_level();
	reset_pin_.set_external(level);
	// The pin may report a change that leaves the level as it was; that is neither a new reset nor
	// the end of one.
	if (level == reset_line_)
		return;
	Nanos t = machine_.clock.now();
	reset_line_ = level;
	machine_.trace.set(trace_reset_, t, level);
	if (level) {
		// The list can be empty here, if the line was low from the start or clear_records() ran
		// during the reset.
		if (!resets_.empty() && resets_.back().length == 0)
			resets_.back().length = t - resets_.back().start;
		return;
	}
	resets_.push_back({t, 0});
	abandon(t);
}

void I2cController::abandon(Nanos t)
{
	if (open_)
		end_transaction(t, false);
	// Stuck in its byte, it goes on holding SDA as it was.
	if (fault_ != Fault::sda_held_low)
		drive_sda(true);
	state_ = State::idle;
}

// Writes to the last entry, so callers check open_ first.
void I2cController::end_transaction(Nanos t, bool stopped)
{
	transactions_.back().end = t;
	transactions_.back().stopped = stopped;
	open_ = false;
}

// True means the edge is used up here; false passes it on to on_edge(). The master can make a
// START or STOP only while the device lets SDA go, since a 0 of its own keeps the line low.
bool I2cController::stuck_edge(I2cEdge e)
{
	if (fault_ != Fault::sda_held_low)
		return false;
	// Held for ever, or out of its byte until it takes SDA again.
	if (retaking_ || stuck_for_ever_ || (stuck_at_ >= stuck_bits_.size() && e != I2cEdge::stop))
		return true;
	switch (e) {
	case I2cEdge::scl_fall:
		// Bits 0, 1, 0, 1: the first three falling edges put out 1, 0 and 1, and the fourth finds
		// the byte finished.
		if (++stuck_at_ < stuck_bits_.size()) {
			drive_sda_held(stuck_bits_[stuck_at_]);
			return true;
		}
		// The last bit of its byte is out: SDA goes as for the master's ACK,
		// and nothing is left of the byte.
		drive_sda_held(true);
		if (!stuck_again_)
			fault_ = Fault::none;
		state_ = State::idle;
		return true;
	case I2cEdge::start: unstick(false); return stuck_again_; // otherwise the START begins a transaction with it
	case I2cEdge::stop: unstick(true); return true;
	case I2cEdge::scl_rise:
	case I2cEdge::sda_rise:
	case I2cEdge::sda_fall: return true;
	}
	return true;
}

void I2cController::unstick(bool stop)
{
	drive_sda(true);
	state_ = State::idle;
	if (!stuck_again_) {
		fault_ = Fault::none;
		return;
	}
	// Marks it as out of its byte: stuck_edge() then acts on nothing but a STOP, and
	// sda_pulses_left() gives 0.
	stuck_at_ = stuck_bits_.size();
	// A second STOP does not put off a retake that is already waiting.
	if (stop && !retake_event_)
		retake_event_ = machine_.clock.at<&I2cController::retake>(machine_.clock.now() + bus_free_time, this);
}

void I2cController::retake()
{
	retake_event_ = 0;
	stuck_at_ = 0;
	// Its own pull on SDA, with SCL high, is a START to the others only.
	retaking_ = true;
	// The START comes back through edge() during this call. Without the flag, stuck_edge() would
	// take it for the master's and let SDA go again.
	drive_sda(stuck_bits_[0]);
	retaking_ = false;
}

void I2cController::scl_low_too_long()
{
	scl_timeout_event_ = 0;
	++timeouts_;
	if (open_)
		end_transaction(machine_.clock.now(), false);
	drive_sda(true);
	// The rest of the transaction is passed over until a START or STOP.
	state_ = State::ignore;
}

void I2cController::edge(I2cEdge e, Nanos t, bool, bool sda)
{
	if (stuck_edge(e) || !takes_part())
		return;
	// Runs before the timeout is armed, so that state_ is the one after this edge: the fall that
	// shows another device's address already gives ignore, and is not timed.
	on_edge(e, t, sda);
	if (fault_ != Fault::scl_low_timeout)
		return;
	// Every low phase of SCL in a transaction is timed, from its fall to
	// the rise that ends it.
	if (e == I2cEdge::scl_fall && state_ != State::idle && state_ != State::ignore) {
		machine_.clock.cancel(scl_timeout_event_);
		scl_timeout_event_ = machine_.clock.at<&I2cController::scl_low_too_long>(t + scl_timeout_, this);
	} else if (e == I2cEdge::scl_rise || e == I2cEdge::start || e == I2cEdge::stop) {
		machine_.clock.cancel(scl_timeout_event_);
		scl_timeout_event_ = 0;
	}
}

void I2cController::on_edge(I2cEdge e, Nanos t, bool sda)
{
	switch (e) {
	case I2cEdge::start:
		// A START in the middle of a transaction begins a new one.
		if (open_)
			end_transaction(t, false);
		drive_sda(true);
		state_ = State::address;
		bits_ = 0;
		shift_ = 0;
		// Kept aside because a transaction is recorded only once the address has matched.
		frame_start_ = t;
		return;
	case I2cEdge::stop:
		if (open_)
			end_transaction(t, true);
		drive_sda(true);
		state_ = State::idle;
		return;
	case I2cEdge::scl_rise: on_scl_rise(sda); return;
	case I2cEdge::scl_fall: on_scl_fall(); return;
	case I2cEdge::sda_rise:
	case I2cEdge::sda_fall: return;
	}
}

void I2cController::on_scl_rise(bool sda)
{
	switch (state_) {
	case State::address:
	case State::receive:
		if (bits_ < 8) {
			shift_ = static_cast<std::uint8_t>(shift_ << 1 | sda);
			++bits_;
		}
		return;
	// The ninth rise carries the master's answer, low for ACK. A sent byte is recorded only here,
	// so one cut short before it is left out.
	case State::master_ack: {
		I2cTransaction &tr = transactions_.back();
		tr.bytes.push_back(answer_byte(send_index_));
		tr.acks.push_back(!sda);
		return;
	}
	default: return;
	}
}

void I2cController::on_scl_fall()
{
	switch (state_) {
	case State::address:
		// The first fall after a START comes with no bits taken yet and is passed over here.
		if (bits_ < 8)
			return;
		// The low bit is the direction: 0xE3 is address 0x71 with a read.
		if ((shift_ >> 1) != address_) {
			state_ = State::ignore;
			return;
		}
		transactions_.push_back({frame_start_, 0, (shift_ & 1) != 0, false, {}, {}});
		open_ = true;
		drive_sda_held(false);
		state_ = State::address_ack;
		return;
	case State::address_ack:
		bits_ = 0;
		shift_ = 0;
		if (transactions_.back().read) {
			send_index_ = 0;
			state_ = State::send;
			// The first bit goes out on the same fall that ends the ACK, so that it is there for
			// the next rise.
			send_next_bit();
		} else {
			drive_sda_held(true);
			state_ = State::receive;
		}
		return;
	case State::receive: {
		if (bits_ < 8)
			return;
		I2cTransaction &tr = transactions_.back();
		// The size before the push is the index of this byte, so 0 is the first one after the
		// address. A refused byte is recorded too, with its NACK.
		bool ack = !(fault_ == Fault::nack_at_byte && static_cast<int>(tr.bytes.size()) == nack_byte_);
		tr.bytes.push_back(shift_);
		tr.acks.push_back(ack);
		drive_sda_held(!ack);
		state_ = State::receive_ack;
		return;
	}
	case State::receive_ack:
		drive_sda_held(true);
		bits_ = 0;
		shift_ = 0;
		state_ = transactions_.back().acks.back() ? State::receive : State::ignore;
		return;
	case State::send:
		// bits_ counts the bits already put out. The fall after the eighth lets SDA go, for the
		// master to answer.
		if (bits_ < 8) {
			send_next_bit();
			return;
		}
		drive_sda_held(true);
		state_ = State::master_ack;
		return;
	case State::master_ack:
		// After a NACK the device must keep off SDA, so that the master can make a STOP.
		if (!transactions_.back().acks.back()) {
			drive_sda_held(true);
			state_ = State::ignore;
			return;
		}
		++send_index_;
		bits_ = 0;
		state_ = State::send;
		send_next_bit();
		return;
	case State::idle:
	case State::ignore: return;
	}
}

void I2cController::send_next_bit()
{
	// Highest bit first: bits_ 0 sends bit 7, and bits_ 7 sends bit 0.
	drive_sda_held((answer_byte(send_index_) >> (7 - bits_)) & 1);
	++bits_;
}

namespace {
// The rest of a byte, in binary from the 0 that holds SDA low: 1 to 8 digits.
constexpr FaultArg stuck_bits{"BITS", 2, 0xFF, std::nullopt, 1};
} // namespace

const std::vector<FaultMode<I2cController>> &I2cController::fault_modes()
{
	// table_rows() hands out pointers to these rows, so the table must outlive the call; being
	// static, it does.
	static const std::vector<FaultMode<I2cController>> table = {
		{{"absent", {}, "nothing answers at 0x71"},
		 [](I2cController &c, const FaultValues &) { c.set_fault(Fault::absent); }},
		{{"nack-at-byte",
		  {{"K", 10, 261, 0}},
		  "NACKs data byte K of a write (default 0: the first after the address)"},
		 [](I2cController &c, const FaultValues &v) {
			 c.set_fault(Fault::nack_at_byte, static_cast<int>(v[0]));
		 }},
		{{"held-in-reset", {}, "its reset stays asserted whatever the line does"},
		 [](I2cController &c, const FaultValues &) { c.set_fault(Fault::held_in_reset); }},
		{{"sda-held-low",
		  {{"K", 10, 9, static_cast<unsigned long>(for_ever)}},
		  "holds SDA low as a device stuck in a byte does: for ever, or until K clock pulses (0 to 9)"},
		 [](I2cController &c, const FaultValues &v) {
			 // parse_fault() takes no more than 9 from the user, so a larger value from it is the
			 // default.
			 c.hold_sda_low(v[0] <= 9 ? static_cast<int>(v[0]) : for_ever);
		 }},
		{{"stuck-in-read-byte",
		  {stuck_bits},
		  "holds SDA low, stopped in a byte it sends: BITS, in binary, is the rest of it from the 0 on SDA, "
		  "a bit a clock pulse"},
		 [](I2cController &c, const FaultValues &v) { c.stick_in_byte(fault_bits(v[0])); }},
		{{"stuck-again", {stuck_bits}, "as stuck-in-read-byte, and stuck in that byte again after every STOP"},
		 [](I2cController &c, const FaultValues &v) { c.stick_in_byte(fault_bits(v[0]), true); }},
		{{"scl-low-timeout",
		  {{"MS", 10, 1000, 25, 1}},
		  "forgets the transaction and lets SDA go when SCL stays low longer than MS ms (default 25)"},
		 [](I2cController &c, const FaultValues &v) { c.set_scl_low_timeout(ms(v[0])); }},
	};
	return table;
}

} // namespace sim
