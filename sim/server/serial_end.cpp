// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/server/serial_end.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace sim::server {

SerialEnd::SerialEnd(Machine &machine, SerialWire &to_controller, SerialWire &from_controller, LineSettings line)
    : machine_(machine), to_controller_(to_controller), line_(line),
      receiver_(
	      machine.clock, from_controller, [this] { return line_; },
	      [this](std::uint8_t value, unsigned errors) { delivered(value, errors); })
{}

namespace {

// Telnet's commands.
constexpr std::uint8_t IAC = 0xFF, BREAK = 0xF3, WILL = 0xFB, DONT = 0xFE;
// qemu offers its options as the connection starts, well before a guest
// that has to boot could send anything.
constexpr Nanos offer_time = ms(1000);

} // namespace

SerialEnd::~SerialEnd() { machine_.clock.cancel(next_); }

void SerialEnd::attach(int fd)
{
	fd_ = fd;
	offer_ = true;
	offer_until_ = machine_.clock.now() + offer_time;
	offered_ = 0;
}

// A byte from qemu: part of its offer of options while that lasts (whole
// commands of three bytes at the start), else one for the controller.
void SerialEnd::to_controller(std::uint8_t byte)
{
	if (offer_ && machine_.clock.now() < offer_until_) {
		if (offered_ == 0 ? byte == IAC : offered_ == 1 ? byte >= WILL && byte <= DONT : true) {
			if (offered_ < 2)
				offer_bytes_[offered_] = byte;
			offered_ = (offered_ + 1) % 3;
			return;
		}
	}
	if (offer_) {
		// What looked like the start of a command was the guest's.
		offer_ = false;
		for (std::size_t i = 0; i < offered_; ++i)
			queue_.push_back(offer_bytes_[i]);
		offered_ = 0;
	}
	queue_.push_back(byte);
}

bool SerialEnd::drain()
{
	if (fd_ < 0)
		return false;
	for (;;) {
		std::uint8_t buf[512];
		ssize_t n = read(fd_, buf, sizeof buf);
		if (n > 0) {
			for (ssize_t i = 0; i < n; ++i)
				to_controller(buf[i]);
			bytes_in_ += static_cast<std::uint64_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			break;
		close(fd_);
		fd_ = -1;
		break;
	}
	if (next_ == 0)
		start_next();
	return fd_ >= 0;
}

void SerialEnd::start_next()
{
	next_ = 0;
	if (queue_.empty())
		return;
	if (to_controller_.busy()) {
		// Behind the character still on the wire, as a transmitter's FIFO.
		next_ = machine_.clock.at<&SerialEnd::start_next>(to_controller_.history().back().end, this);
		return;
	}
	std::uint8_t b = queue_.front();
	queue_.pop_front();
	Nanos end = to_controller_.send(b, line_);
	if (!queue_.empty())
		next_ = machine_.clock.at<&SerialEnd::start_next>(end, this);
}

// A break goes as one; a byte the receiver took with another error goes
// as it came: qemu's 16550 has no way to show a parity or framing error
// that came over a socket.
void SerialEnd::delivered(std::uint8_t value, unsigned errors)
{
	if (errors & rx_break) {
		const std::uint8_t b[] = {IAC, BREAK};
		send(b, sizeof b);
	} else if (value == IAC) {
		const std::uint8_t b[] = {IAC, IAC};
		send(b, sizeof b);
	} else {
		send(&value, 1);
	}
}

void SerialEnd::send(const std::uint8_t *bytes, std::size_t n)
{
	if (fd_ < 0)
		return;
	for (;;) {
		ssize_t sent = ::send(fd_, bytes, n, MSG_NOSIGNAL);
		if (sent == static_cast<ssize_t>(n)) {
			++bytes_out_;
			return;
		}
		if (sent < 0 && errno == EINTR)
			continue;
		// A guest that reads nothing for a long time fills the socket:
		// the controller's bytes are then lost, as they would be to an
		// overrun on the board.  (The two bytes of a command go
		// together: a Unix stream socket takes so few whole or not at
		// all.)
		return;
	}
}

} // namespace sim::server
