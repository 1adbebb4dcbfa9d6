// SPDX-License-Identifier: MIT OR GPL-2.0
// A 16550-compatible UART on the port bus, with its line on two wires.
//
// Eight registers from the base:
//   +0  RBR (read) / THR (write); DLL while LCR.DLAB
//   +1  IER; DLM while LCR.DLAB
//   +2  IIR (read) / FCR (write)
//   +3  LCR   +4  MCR   +5  LSR   +6  MSR   +7  SCR
// The bit clock is the 1.8432 MHz input divided by 16 and by the divisor
// latch; word length, parity and stop bits come from LCR, each taken when a
// character starts.  A received character is available from the middle of
// its first stop bit.  With FCR bit 0 set the transmitter and the receiver
// each have a 16-byte FIFO, otherwise a single holding register.
//
// Primary state is the registers, the FIFOs and the shift register; LSR's
// DR, THRE, TEMT and FIFO-error bits and IIR are derived from them in
// update(), which every change calls.
#pragma once

#include "sim/host/port_bus.h"
#include "sim/models/fault_mode.h"
#include "sim/models/serial_line.h"

#include <cstdint>
#include <deque>
#include <memory>

namespace sim {

class Machine;

namespace uart {
// Each register as an offset from the base, with its direction (in: read,
// out: written) and the DLAB setting under which it answers; its bits
// beneath it, by the names the datasheets give them (and indented under
// it, which the formatter leaves alone).
// clang-format off
constexpr int RBR = 0; // receive buffer: in, DLAB 0
constexpr int THR = 0; // transmit holding: out, DLAB 0
constexpr int DLL = 0; // divisor latch, low byte: in and out, DLAB 1
constexpr int IER = 1; // interrupt enable: in and out, DLAB 0
	constexpr std::uint8_t IER_RDI = 0x01;  // received data
	constexpr std::uint8_t IER_THRI = 0x02; // transmitter holding register empty
	constexpr std::uint8_t IER_RLSI = 0x04; // line status
	constexpr std::uint8_t IER_MSI = 0x08;  // modem status
constexpr int DLM = 1; // divisor latch, high byte: in and out, DLAB 1
constexpr int IIR = 2; // interrupt identification: in
	constexpr std::uint8_t IIR_NO_INT = 0x01;
	constexpr std::uint8_t IIR_MSI = 0x00;
	constexpr std::uint8_t IIR_THRI = 0x02;
	constexpr std::uint8_t IIR_RDI = 0x04;
	constexpr std::uint8_t IIR_RLSI = 0x06;
	constexpr std::uint8_t IIR_FIFOS = 0xC0;
constexpr int FCR = 2; // FIFO control: out
	constexpr std::uint8_t FCR_ENABLE_FIFO = 0x01;
	constexpr std::uint8_t FCR_CLEAR_RCVR = 0x02;
	constexpr std::uint8_t FCR_CLEAR_XMIT = 0x04;
	constexpr std::uint8_t FCR_TRIGGER_MASK = 0xC0;
constexpr int LCR = 3; // line control: in and out, either DLAB
	constexpr std::uint8_t LCR_WLEN_MASK = 0x03; // word length 5 + n
	constexpr std::uint8_t LCR_STOP = 0x04;      // 2 stop bits
	constexpr std::uint8_t LCR_PARITY = 0x08;
	constexpr std::uint8_t LCR_EPAR = 0x10; // even parity
	constexpr std::uint8_t LCR_SPAR = 0x20; // stick parity
	constexpr std::uint8_t LCR_SBC = 0x40;  // set break
	constexpr std::uint8_t LCR_DLAB = 0x80; // divisor latch access
constexpr int MCR = 4; // modem control: in and out, either DLAB
	constexpr std::uint8_t MCR_DTR = 0x01;
	constexpr std::uint8_t MCR_RTS = 0x02;
	constexpr std::uint8_t MCR_OUT1 = 0x04;
	constexpr std::uint8_t MCR_OUT2 = 0x08;
	constexpr std::uint8_t MCR_LOOP = 0x10;
constexpr int LSR = 5; // line status: in, either DLAB
	constexpr std::uint8_t LSR_DR = 0x01; // a received byte is waiting
	constexpr std::uint8_t LSR_OE = 0x02; // overrun
	constexpr std::uint8_t LSR_PE = 0x04; // parity error
	constexpr std::uint8_t LSR_FE = 0x08; // framing error
	constexpr std::uint8_t LSR_BI = 0x10; // break
	constexpr std::uint8_t LSR_THRE = 0x20; // transmit holding register (FIFO) empty
	constexpr std::uint8_t LSR_TEMT = 0x40; // transmitter empty
	constexpr std::uint8_t LSR_FIFOE = 0x80; // an error in the receive FIFO
	constexpr std::uint8_t LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE | LSR_BI;
constexpr int MSR = 6; // modem status: in, either DLAB
	constexpr std::uint8_t MSR_DCTS = 0x01;
	constexpr std::uint8_t MSR_DDSR = 0x02;
	constexpr std::uint8_t MSR_TERI = 0x04;
	constexpr std::uint8_t MSR_DDCD = 0x08;
	constexpr std::uint8_t MSR_CTS = 0x10;
	constexpr std::uint8_t MSR_DSR = 0x20;
	constexpr std::uint8_t MSR_RI = 0x40;
	constexpr std::uint8_t MSR_DCD = 0x80;
constexpr int SCR = 7; // scratch: in and out, either DLAB
// clang-format on

constexpr std::uint32_t input_clock_hz = 1'843'200;
constexpr std::size_t fifo_size = 16;
} // namespace uart

class Uart16550 : public PortDevice {
public:
	// tx carries what the UART sends, rx what it receives.
	Uart16550(Machine &machine, std::uint16_t base, SerialWire &tx, SerialWire &rx);
	~Uart16550() override;

	// Its fault modes: no-uart (taken off the port bus, so that its ports
	// read all ones, as on a board without the part).
	static const std::vector<FaultMode<Uart16550>> &fault_modes();

	bool claims(std::uint16_t port, int width) const override;
	std::uint32_t read(std::uint16_t port, int width) override;
	void write(std::uint16_t port, int width, std::uint32_t value) override;

	// The line as LCR and the divisor latch set it now.
	LineSettings line() const;
	std::uint16_t divisor() const { return divisor_; }
	std::uint8_t lcr() const { return lcr_; }
	std::uint8_t ier() const { return ier_; }
	std::uint8_t mcr() const { return mcr_; }
	std::uint8_t scr() const { return scr_; }
	bool fifo_enabled() const { return fifo_enabled_; }
	// LSR and IIR as a read would return them, without a read's side effects.
	std::uint8_t peek_lsr() const { return lsr_; }
	std::uint8_t peek_iir() const { return iir_; }
	std::size_t rx_waiting() const { return rx_.size(); }
	std::size_t tx_waiting() const { return tx_.size(); }

	// The modem inputs (CTS, DSR, RI, DCD as MSR bits 4 to 7).
	void set_modem_inputs(std::uint8_t msr_high);

	// A break (the line low for a whole character, its stop bit too) shows
	// as BI and FE, as on the part; with this set, as BI alone, as qemu's
	// 16550 reports the break it takes from its socket.
	bool break_without_framing_error = false;

	// Characters lost because the receiver was full, and received with a
	// parity or framing error, since the UART was made.
	std::uint64_t overruns() const { return overruns_; }
	std::uint64_t rx_errors() const { return rx_errors_; }

	const std::uint16_t base;

private:
	struct RxChar {
		std::uint8_t value;
		std::uint8_t errors; // LSR PE, FE, BI
	};

	std::uint8_t read_reg(int reg);
	void write_reg(int reg, std::uint8_t value);
	void write_fcr(std::uint8_t value);
	// What the transmitter and the receiver each hold: a FIFO, or one register.
	std::size_t depth() const { return fifo_enabled_ ? uart::fifo_size : 1; }
	void push_tx(std::uint8_t value);
	void start_tx();
	void tsr_empty();
	void received(std::uint8_t value, unsigned errors);
	void clear_rx();
	void update();

	Machine &machine_;
	SerialWire &tx_wire_;
	std::unique_ptr<SerialReceiver> receiver_;

	// Primary state.
	std::uint16_t divisor_ = 0;
	std::uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0;
	std::uint8_t msr_inputs_ = 0, msr_deltas_ = 0;
	bool fifo_enabled_ = false;
	std::uint8_t trigger_ = 1;
	std::deque<std::uint8_t> tx_;
	bool tsr_busy_ = false;
	Clock::EventId tsr_event_ = 0;
	std::deque<RxChar> rx_;
	std::size_t rx_bad_ = 0;       // characters in rx_ with an error
	std::uint8_t lsr_latched_ = 0; // OE, PE, FE, BI until LSR is read
	std::uint8_t last_rbr_ = 0;
	bool thr_ipending_ = false; // THRE interrupt until IIR is read or THR written

	// Derived in update().
	std::uint8_t lsr_ = 0;
	std::uint8_t iir_ = 0;

	std::uint64_t overruns_ = 0;
	std::uint64_t rx_errors_ = 0;
};

} // namespace sim
