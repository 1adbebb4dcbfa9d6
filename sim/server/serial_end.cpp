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

SerialEnd::~SerialEnd() { machine_.clock.cancel(next_); }

bool SerialEnd::drain()
{
	if (fd_ < 0)
		return false;
	for (;;) {
		std::uint8_t buf[512];
		ssize_t n = read(fd_, buf, sizeof buf);
		if (n > 0) {
			queue_.insert(queue_.end(), buf, buf + n);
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

// A byte the receiver took with an error still goes to the guest: qemu's
// 16550 has no way to show a parity or framing error that came over a socket.
void SerialEnd::delivered(std::uint8_t value, unsigned)
{
	if (fd_ < 0)
		return;
	for (;;) {
		ssize_t n = send(fd_, &value, 1, MSG_NOSIGNAL);
		if (n == 1) {
			++bytes_out_;
			return;
		}
		if (n < 0 && errno == EINTR)
			continue;
		// A guest that reads nothing for a long time fills the socket:
		// the controller's bytes are then lost, as they would be to an
		// overrun on the board.
		return;
	}
}

} // namespace sim::server
