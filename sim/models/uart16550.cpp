// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/models/uart16550.h"

#include "sim/host/machine.h"

namespace sim {

using namespace uart;

Uart16550::Uart16550(Machine &machine, std::uint16_t base, SerialWire &tx, SerialWire &rx)
    : base(base), machine_(machine), tx_wire_(tx)
{
	receiver_ = std::make_unique<SerialReceiver>(
		machine_.clock, rx, [this] { return line(); },
		[this](std::uint8_t value, unsigned errors) { received(value, errors); });
	// A received character is in RBR (or the FIFO) from the middle of its
	// first stop bit, as on the part.
	receiver_->ready_at_stop_middle = true;
	update();
	machine_.ports.attach(this);
}

Uart16550::~Uart16550()
{
	machine_.ports.detach(this);
	if (tsr_event_)
		machine_.clock.cancel(tsr_event_);
}

const std::vector<FaultMode<Uart16550>> &Uart16550::fault_modes()
{
	static const std::vector<FaultMode<Uart16550>> table = {
		{{"no-uart", {}, "nothing behind 0x2F8: its ports read all ones"},
		 [](Uart16550 &u, const FaultValues &) { u.machine_.ports.detach(&u); }},
	};
	return table;
}

bool Uart16550::claims(std::uint16_t port, int width) const { return width == 1 && port >= base && port < base + 8; }

LineSettings Uart16550::line() const
{
	LineSettings s;
	// The datasheet leaves a divisor of 0 undefined; it counts as 65536 here.
	s.clock = BitClock::uart(input_clock_hz, divisor_ ? divisor_ : 0x10000);
	s.format.data_bits = 5 + (lcr_ & LCR_WLEN_MASK);
	// 1.5 stop bits, the 5-bit word's second setting, are sent as 2.
	s.format.stop_bits = (lcr_ & LCR_STOP) ? 2 : 1;
	if (!(lcr_ & LCR_PARITY))
		s.format.parity = Parity::none;
	else if (lcr_ & LCR_SPAR)
		s.format.parity = (lcr_ & LCR_EPAR) ? Parity::space : Parity::mark;
	else
		s.format.parity = (lcr_ & LCR_EPAR) ? Parity::even : Parity::odd;
	return s;
}

std::uint32_t Uart16550::read(std::uint16_t port, int) { return read_reg(port - base); }

void Uart16550::write(std::uint16_t port, int, std::uint32_t value)
{
	write_reg(port - base, static_cast<std::uint8_t>(value));
}

std::uint8_t Uart16550::read_reg(int reg)
{
	bool dlab = lcr_ & LCR_DLAB;
	std::uint8_t v = 0;
	switch (reg) {
	case uart::RBR:
		if (dlab)
			return static_cast<std::uint8_t>(divisor_);
		// An empty receiver reads as the last byte it held.
		if (rx_.empty())
			return last_rbr_;
		last_rbr_ = rx_.front().value;
		rx_bad_ -= rx_.front().errors != 0;
		rx_.pop_front();
		// The next character's errors show in LSR once it is at the top.
		if (!rx_.empty())
			lsr_latched_ |= rx_.front().errors;
		update();
		return last_rbr_;
	case uart::IER: return dlab ? static_cast<std::uint8_t>(divisor_ >> 8) : ier_;
	case uart::IIR:
		v = iir_;
		if ((v & 0x0F) == IIR_THRI) {
			thr_ipending_ = false;
			update();
		}
		return v;
	case uart::LCR: return lcr_;
	case uart::MCR: return mcr_;
	case uart::LSR:
		v = lsr_;
		// The read clears the latched errors; with none latched nothing
		// that update() derives can change (the UART polls of a wait).
		if (lsr_latched_) {
			lsr_latched_ = 0;
			update();
		}
		return v;
	case uart::MSR:
		v = static_cast<std::uint8_t>(msr_inputs_ | msr_deltas_);
		msr_deltas_ = 0;
		update();
		return v;
	case uart::SCR: return scr_;
	}
	return 0xFF;
}

void Uart16550::write_reg(int reg, std::uint8_t value)
{
	bool dlab = lcr_ & LCR_DLAB;
	switch (reg) {
	case uart::THR:
		if (dlab)
			divisor_ = static_cast<std::uint16_t>((divisor_ & 0xFF00) | value);
		else
			push_tx(value);
		break;
	case uart::IER:
		if (dlab)
			divisor_ = static_cast<std::uint16_t>((divisor_ & 0x00FF) | (value << 8));
		else
			ier_ = value & 0x0F;
		break;
	case uart::FCR: write_fcr(value); break;
	// Break (LCR bit 6) and loopback (MCR bit 4) are kept but not acted on:
	// nothing on this board uses them.
	case uart::LCR: lcr_ = value; break;
	case uart::MCR: mcr_ = value & 0x1F; break;
	case uart::LSR:
	case uart::MSR: break; // factory test registers: writes ignored
	case uart::SCR: scr_ = value; break;
	}
	update();
}

void Uart16550::write_fcr(std::uint8_t value)
{
	bool enable = value & FCR_ENABLE_FIFO;
	// Switching between FIFO and single-register mode empties both FIFOs.
	if (enable != fifo_enabled_) {
		clear_rx();
		tx_.clear();
		fifo_enabled_ = enable;
	}
	if (!enable)
		return;
	if (value & FCR_CLEAR_RCVR)
		clear_rx();
	if (value & FCR_CLEAR_XMIT)
		tx_.clear();
	static constexpr std::uint8_t triggers[] = {1, 4, 8, 14};
	trigger_ = triggers[(value & FCR_TRIGGER_MASK) >> 6];
}

void Uart16550::push_tx(std::uint8_t value)
{
	// A full FIFO drops the byte; a full holding register takes the new one.
	if (tx_.size() >= depth()) {
		if (fifo_enabled_)
			return;
		tx_.clear();
	}
	tx_.push_back(value);
	thr_ipending_ = false;
	start_tx();
}

// The shift register takes a byte the moment it is free, and the start bit
// begins at once; a real 16550 starts it on its next bit clock, up to one bit
// time later.
void Uart16550::start_tx()
{
	if (tsr_busy_ || tx_.empty())
		return;
	std::uint8_t v = tx_.front();
	tx_.pop_front();
	tsr_busy_ = true;
	if (tx_.empty())
		thr_ipending_ = true;
	Nanos end = tx_wire_.send(v, line());
	tsr_event_ = machine_.clock.at<&Uart16550::tsr_empty>(end, this);
	update();
}

void Uart16550::tsr_empty()
{
	tsr_event_ = 0;
	tsr_busy_ = false;
	start_tx();
	update();
}

void Uart16550::received(std::uint8_t value, unsigned errors)
{
	std::uint8_t e = 0;
	if (errors & rx_parity)
		e |= LSR_PE;
	if ((errors & rx_framing) && !((errors & rx_break) && break_without_framing_error))
		e |= LSR_FE;
	if (errors & rx_break)
		e |= LSR_BI;
	if (e)
		++rx_errors_;
	if (rx_.size() >= depth()) {
		++overruns_;
		lsr_latched_ |= LSR_OE;
		// With FIFOs on the new character is lost; without, it overwrites
		// the one that was not read in time.
		if (fifo_enabled_) {
			update();
			return;
		}
		clear_rx();
	}
	rx_.push_back({value, e});
	rx_bad_ += e != 0;
	if (rx_.size() == 1)
		lsr_latched_ |= e;
	update();
}

void Uart16550::set_modem_inputs(std::uint8_t msr_high)
{
	std::uint8_t now = msr_high & 0xF0;
	std::uint8_t changed = now ^ msr_inputs_;
	if (changed & MSR_CTS)
		msr_deltas_ |= MSR_DCTS;
	if (changed & MSR_DSR)
		msr_deltas_ |= MSR_DDSR;
	if (changed & MSR_DCD)
		msr_deltas_ |= MSR_DDCD;
	if ((msr_inputs_ & MSR_RI) && !(now & MSR_RI))
		msr_deltas_ |= MSR_TERI;
	msr_inputs_ = now;
	update();
}

void Uart16550::clear_rx()
{
	rx_.clear();
	rx_bad_ = 0;
}

void Uart16550::update()
{
	const bool fifo_error = rx_bad_ != 0;
	lsr_ = lsr_latched_;
	if (!rx_.empty())
		lsr_ |= LSR_DR;
	if (tx_.empty())
		lsr_ |= LSR_THRE;
	if (tx_.empty() && !tsr_busy_)
		lsr_ |= LSR_TEMT;
	if (fifo_enabled_ && (fifo_error || (lsr_latched_ & (LSR_PE | LSR_FE | LSR_BI))))
		lsr_ |= LSR_FIFOE;

	// The character timeout interrupt of FIFO mode is not modelled.
	std::uint8_t id = IIR_NO_INT;
	bool data = fifo_enabled_ ? rx_.size() >= trigger_ : !rx_.empty();
	if ((ier_ & IER_RLSI) && (lsr_latched_ & LSR_ERRORS))
		id = IIR_RLSI;
	else if ((ier_ & IER_RDI) && data)
		id = IIR_RDI;
	else if ((ier_ & IER_THRI) && thr_ipending_)
		id = IIR_THRI;
	else if ((ier_ & IER_MSI) && msr_deltas_)
		id = IIR_MSI;
	iir_ = static_cast<std::uint8_t>(id | (fifo_enabled_ ? IIR_FIFOS : 0));
}

} // namespace sim
