// SPDX-License-Identifier: MIT OR GPL-2.0
// The module's end of the UART board's serial line, when the module's 16550
// is qemu's: qemu hands each byte the guest writes to its second serial port
// to a chardev socket at once, with no baud rate, and takes bytes from the
// socket for the guest to read.
//
// The socket is qemu's, in telnet mode (-chardev socket,server=on,
// telnet=on): that is how a break gets through, which qemu's 16550 shows
// as a 16550 does (a 0x00 in the receiver with BI in LSR) when IAC BREAK
// (FF F3) comes.  So a character that the controller sends as a break goes
// as IAC BREAK, and a 0xFF as IAC IAC, which qemu takes as one; any other
// line error qemu's 16550 cannot show, and the byte goes as it came.  qemu
// sends the guest's bytes as they are, 0xFF too, after the options it
// offers when the connection starts (IAC WILL and DO, three bytes each),
// which are dropped.
//
// Each byte from the socket goes on the wire to the controller in the
// module's line settings (9600 8E1) at its turn, as the UART's transmitter
// would send it: at once on an idle line, else back to back behind the bytes
// before it.  Each character that the controller puts on the other wire goes
// to the socket when its stop bit has passed, as a UART's receiver hands it
// over.  So the controller model sees the line it sees on the simulated
// board, in host time.
#pragma once

#include "sim/host/machine.h"
#include "sim/models/serial_line.h"

#include <cstdint>
#include <deque>

namespace sim::server {

class SerialEnd {
public:
	SerialEnd(Machine &machine, SerialWire &to_controller, SerialWire &from_controller,
		  LineSettings line = line_9600_8e1);
	~SerialEnd();
	SerialEnd(const SerialEnd &) = delete;
	SerialEnd &operator=(const SerialEnd &) = delete;

	// The connected chardev socket (non-blocking); -1 before and after.
	void attach(int fd);
	int fd() const { return fd_; }
	// Takes every byte qemu has written so far, at the clock's now; false
	// once qemu has closed its end.
	bool drain();

	std::uint64_t bytes_in() const { return bytes_in_; }
	std::uint64_t bytes_out() const { return bytes_out_; }

private:
	void start_next();
	void delivered(std::uint8_t value, unsigned errors);
	void to_controller(std::uint8_t byte);
	void send(const std::uint8_t *bytes, std::size_t n);

	Machine &machine_;
	SerialWire &to_controller_;
	LineSettings line_;
	SerialReceiver receiver_;
	std::deque<std::uint8_t> queue_;
	Clock::EventId next_ = 0;
	int fd_ = -1;
	// qemu's offer of options at the start of the connection: the bytes of
	// a command seen so far (IAC, then WILL, WONT, DO or DONT, then the
	// option), while it lasts.
	bool offer_ = false;
	Nanos offer_until_ = 0;
	std::uint8_t offer_bytes_[2] = {};
	std::size_t offered_ = 0;
	std::uint64_t bytes_in_ = 0;
	std::uint64_t bytes_out_ = 0;
};

} // namespace sim::server
