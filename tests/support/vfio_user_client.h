// SPDX-License-Identifier: MIT OR GPL-2.0
// A vfio-user client on one end of a socket pair, for a server on the other
// end that runs on the same thread: the client writes, the server's
// on_readable() answers, and the client takes whatever came back.  It
// builds messages field by field and splits what it receives into messages,
// checking nothing itself: the tests, the fuzz target and the benchmark say
// what they expect.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

namespace vfio_user_command {
enum : std::uint16_t {
	version = 1,
	dma_map = 2,
	dma_unmap = 3,
	device_get_info = 4,
	device_get_region_info = 5,
	device_get_region_io_fds = 6,
	device_get_irq_info = 7,
	device_set_irqs = 8,
	region_read = 9,
	region_write = 10,
	dma_read = 11,
	dma_write = 12,
	device_reset = 13,
	region_write_multi = 15,
	device_feature = 16,
	mig_data_read = 17,
};
}

constexpr std::uint32_t vfio_user_reply = 0x1, vfio_user_no_reply = 0x10, vfio_user_error = 0x20;

// A payload, field by field, in the host's byte order.
struct Fields {
	Bytes data;

	Fields &u16(std::uint16_t v) { return raw(&v, 2); }
	Fields &u32(std::uint32_t v) { return raw(&v, 4); }
	Fields &u64(std::uint64_t v) { return raw(&v, 8); }
	Fields &bytes(const Bytes &b)
	{
		data.insert(data.end(), b.begin(), b.end());
		return *this;
	}
	Fields &text(const std::string &s) // with its NUL
	{
		return raw(s.c_str(), s.size() + 1);
	}
	Fields &raw(const void *p, std::size_t n)
	{
		const auto *b = static_cast<const std::uint8_t *>(p);
		data.insert(data.end(), b, b + n);
		return *this;
	}
};

// A whole message: the header with its size from the payload, and the payload.
inline Bytes vfio_user_message(std::uint16_t command, const Bytes &payload, std::uint16_t id = 1,
			       std::uint32_t flags = 0)
{
	Fields m;
	m.u16(id).u16(command).u32(static_cast<std::uint32_t>(16 + payload.size())).u32(flags).u32(0).bytes(payload);
	return m.data;
}

struct VfioUserMessage {
	std::uint16_t id = 0, command = 0;
	std::uint32_t size = 0, flags = 0, error = 0;
	Bytes payload;

	bool failed() const { return (flags & vfio_user_error) != 0; }
	std::uint16_t u16(std::size_t at) const { return field<std::uint16_t>(at); }

private:
	template <typename T> T field(std::size_t at) const
	{
		if (at + sizeof(T) > payload.size())
			throw std::out_of_range("field at " + std::to_string(at) + " past the payload");
		T v;
		std::memcpy(&v, payload.data() + at, sizeof v);
		return v;
	}
};

class VfioUserClient {
public:
	VfioUserClient() { renew(); }
	~VfioUserClient() { close(); }
	VfioUserClient(const VfioUserClient &) = delete;
	VfioUserClient &operator=(const VfioUserClient &) = delete;

	// The other end, once: the server takes it and closes it.
	int server_end()
	{
		const int fd = server_end_;
		server_end_ = -1;
		return fd;
	}
	int fd() const { return fd_; }

	// Writes all of raw, or as much as the socket takes without waiting
	// (wait false): the bytes written.
	std::size_t send(const Bytes &raw, bool wait = true)
	{
		std::size_t done = 0;
		while (done < raw.size()) {
			const ssize_t n = ::send(fd_, raw.data() + done, raw.size() - done,
						 MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK))
				break;
			if (n <= 0)
				throw std::runtime_error(std::string("send: ") + std::strerror(errno));
			done += static_cast<std::size_t>(n);
		}
		return done;
	}

	// Every whole message that has arrived; a partial one stays for the next call.
	std::vector<VfioUserMessage> receive()
	{
		std::uint8_t buf[4096];
		for (;;) {
			const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
			if (n <= 0)
				break;
			pending_.insert(pending_.end(), buf, buf + n);
		}
		std::vector<VfioUserMessage> out;
		std::size_t at = 0;
		while (pending_.size() - at >= 16) {
			VfioUserMessage m;
			std::memcpy(&m.id, &pending_[at], 2);
			std::memcpy(&m.command, &pending_[at + 2], 2);
			std::memcpy(&m.size, &pending_[at + 4], 4);
			std::memcpy(&m.flags, &pending_[at + 8], 4);
			std::memcpy(&m.error, &pending_[at + 12], 4);
			if (m.size < 16)
				throw std::runtime_error("a message of " + std::to_string(m.size) +
							 " bytes, under its header");
			if (pending_.size() - at < m.size)
				break;
			m.payload.assign(pending_.begin() + static_cast<std::ptrdiff_t>(at + 16),
					 pending_.begin() + static_cast<std::ptrdiff_t>(at + m.size));
			at += m.size;
			out.push_back(std::move(m));
		}
		pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
		return out;
	}
	// Bytes received that do not make a whole message yet.
	std::size_t pending() const { return pending_.size(); }

	// Another client in this one's place: a new socket pair, nothing
	// pending.  The old ends are closed.
	void renew()
	{
		close();
		pending_.clear();
		int fds[2];
		if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
			throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
		fd_ = fds[0];
		server_end_ = fds[1];
	}

	void close()
	{
		for (int *fd : {&fd_, &server_end_})
			if (*fd >= 0) {
				::close(*fd);
				*fd = -1;
			}
	}

private:
	int fd_ = -1, server_end_ = -1;
	Bytes pending_;
};

} // namespace testing_support
