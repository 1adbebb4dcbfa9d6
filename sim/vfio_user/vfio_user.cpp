// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/vfio_user/vfio_user.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace vfio_user {

static_assert(std::endian::native == std::endian::little,
	      "the messages are in the host's byte order, the configuration space little-endian");

namespace {

// Commands.
enum : std::uint16_t {
	VERSION = 1,
	DMA_MAP = 2,
	DMA_UNMAP = 3,
	DEVICE_GET_INFO = 4,
	DEVICE_GET_REGION_INFO = 5,
	DEVICE_GET_IRQ_INFO = 7,
	REGION_READ = 9,
	REGION_WRITE = 10,
	DEVICE_RESET = 13,
};

// Header flags.
constexpr std::uint32_t FLAG_TYPE = 0xF; // 0 a command, 1 a reply
constexpr std::uint32_t TYPE_REPLY = 0x1;
constexpr std::uint32_t FLAG_NO_REPLY = 0x10;
constexpr std::uint32_t FLAG_ERROR = 0x20;

// The regions and interrupt types of a PCI device.
constexpr std::uint32_t NUM_REGIONS = 9; // BAR0-5, ROM, configuration, VGA
constexpr std::uint32_t CONFIG_REGION = 7;
constexpr std::uint32_t NUM_IRQS = 5; // INTx, MSI, MSI-X, error, request
constexpr std::uint32_t DEVICE_FLAGS_RESET = 0x1, DEVICE_FLAGS_PCI = 0x2;
constexpr std::uint32_t REGION_FLAG_READ = 0x1, REGION_FLAG_WRITE = 0x2;

// Payload sizes of the fixed requests (and of their replies).
constexpr std::size_t DMA_MAP_SIZE = 32, DMA_UNMAP_SIZE = 24;
constexpr std::size_t INFO_SIZE = 16, REGION_INFO_SIZE = 32, ACCESS_SIZE = 16;

constexpr std::uint16_t MAJOR = 0;
constexpr std::uint16_t MINOR = 0;

// The configuration header.
constexpr std::uint32_t CFG_SIZE = 256;
constexpr std::uint32_t CFG_VENDOR = 0x00, CFG_DEVICE = 0x02, CFG_COMMAND = 0x04, CFG_REVISION = 0x08;
constexpr std::uint32_t CFG_BAR0 = 0x10, CFG_SUBSYSTEM_VENDOR = 0x2C, CFG_SUBSYSTEM = 0x2E;
constexpr std::uint32_t CFG_INTERRUPT_LINE = 0x3C;
// I/O space, memory space, bus master, parity error response, SERR#,
// interrupt disable: the command bits a function without interrupts or
// errors of its own still lets software set.
constexpr std::uint16_t COMMAND_WRITABLE = 0x0547;
constexpr std::uint32_t BAR_IO = 0x1;

std::uint32_t get(const std::uint8_t *p, int width)
{
	std::uint32_t v = 0;
	std::memcpy(&v, p, static_cast<std::size_t>(width));
	return v;
}
std::uint16_t get16(const std::uint8_t *p) { return static_cast<std::uint16_t>(get(p, 2)); }
std::uint32_t get32(const std::uint8_t *p) { return get(p, 4); }
std::uint64_t get64(const std::uint8_t *p)
{
	std::uint64_t v;
	std::memcpy(&v, p, 8);
	return v;
}
void put(std::uint8_t *p, std::uint32_t v, int width) { std::memcpy(p, &v, static_cast<std::size_t>(width)); }
void put16(std::uint8_t *p, std::uint32_t v) { put(p, v, 2); }
void put32(std::uint8_t *p, std::uint32_t v) { put(p, v, 4); }
void put64(std::uint8_t *p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// The largest naturally aligned piece of 1, 2 or 4 bytes that starts at
// offset and has count bytes to cover: how a PCI bus carries an access.
int piece(std::uint32_t offset, std::uint32_t count)
{
	if (offset % 4 == 0 && count >= 4)
		return 4;
	if (offset % 2 == 0 && count >= 2)
		return 2;
	return 1;
}

// What the VERSION reply's data says, NUL-terminated: the largest transfer
// this server takes, where the protocol's default (1 MiB) would have the
// client send messages it refuses; every other capability as the defaults
// give it (one descriptor a message, 65535 DMA windows).
const std::string &capabilities()
{
	static const std::string caps =
		R"({"capabilities":{"max_data_xfer_size":)" + std::to_string(Server::max_data_xfer_size) + "}}";
	return caps;
}

} // namespace

Server::Server(int fd, const Identity &identity, const std::array<Bar, 6> &bars, Function &function)
    : bars_(bars), function_(function), in_(max_message), out_(header_size + ACCESS_SIZE + CFG_SIZE)
{
	try {
		set_up(identity);
	} catch (...) {
		::close(fd);
		throw;
	}
	fd_ = fd;
}

Server::Server(const Identity &identity, const std::array<Bar, 6> &bars, Function &function)
    : bars_(bars), function_(function), in_(max_message), out_(header_size + ACCESS_SIZE + CFG_SIZE)
{
	set_up(identity);
}

// The configuration header as it starts, and which of its bits take a write.
void Server::set_up(const Identity &identity)
{
	put16(&initial_[CFG_VENDOR], identity.vendor);
	put16(&initial_[CFG_DEVICE], identity.device);
	put32(&initial_[CFG_REVISION], identity.revision | (identity.class_code & 0xFFFFFF) << 8);
	put16(&initial_[CFG_SUBSYSTEM_VENDOR], identity.subsystem_vendor);
	put16(&initial_[CFG_SUBSYSTEM], identity.subsystem);
	// Header type 0, no capability list, interrupt pin 0: all zeros.
	put16(&writable_[CFG_COMMAND], COMMAND_WRITABLE);
	writable_[CFG_INTERRUPT_LINE] = 0xFF;
	for (std::size_t i = 0; i < bars_.size(); ++i) {
		const Bar &b = bars_[i];
		if (b.size == 0)
			continue;
		if (!std::has_single_bit(b.size) || b.size < (b.io ? 4u : 16u))
			throw std::invalid_argument("BAR" + std::to_string(i) + ": size " + std::to_string(b.size) +
						    " is not a power of two of at least " + (b.io ? "4" : "16"));
		// The address bits a BAR of this size decodes take a write; the
		// rest read 0, and the flag bits what the BAR is.  A write of all
		// ones then reads back the size.
		put32(&initial_[CFG_BAR0 + 4 * i], b.io ? BAR_IO : 0);
		put32(&writable_[CFG_BAR0 + 4 * i], ~(b.size - 1) & (b.io ? ~0x3u : ~0xFu));
	}
	config_ = initial_;
}

Server::~Server() { disconnect(); }

void Server::connect(int fd)
{
	disconnect();
	fd_ = fd;
}

void Server::disconnect()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
	negotiated_ = false;
	dma_.clear();
	have_ = 0;
	skip_ = 0;
	queue_.clear();
	queue_at_ = 0;
}

short Server::events() const
{
	if (fd_ < 0)
		return 0;
	const std::size_t waiting = queue_.size() - queue_at_;
	return static_cast<short>((waiting < max_queued ? POLLIN : 0) | (waiting > 0 ? POLLOUT : 0));
}

Server::Status Server::on_readable()
{
	if (fd_ < 0)
		return Status::closed;
	// The client's replies wait: its next messages wait in its socket.
	if (queue_.size() - queue_at_ >= max_queued)
		return Status::ok;
	// in_ always has room: a whole message of max_message bytes is answered
	// before the call returns, and a larger one is skipped, not kept.
	ssize_t got;
	do
		got = ::recv(fd_, in_.data() + have_, in_.size() - have_, MSG_DONTWAIT);
	while (got < 0 && errno == EINTR);
	if (got == 0)
		return Status::closed;
	if (got < 0)
		return errno == EAGAIN || errno == EWOULDBLOCK ? Status::ok : Status::closed;
	have_ += static_cast<std::size_t>(got);

	// Every whole message is answered, and the replies go out together, as
	// far as the socket takes them; a message that cannot be answered stops
	// the rest (the replies before it still go).
	std::size_t at = 0;
	Status status = Status::ok;
	for (;;) {
		if (skip_ > 0) {
			const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, have_ - at));
			at += n;
			skip_ -= n;
			if (skip_ > 0)
				break;
			continue;
		}
		if (have_ - at < header_size)
			break;
		const std::uint8_t *m = in_.data() + at;
		const Header h{get16(m), get16(m + 2), get32(m + 4), get32(m + 8)};
		if (h.size < header_size || (h.flags & FLAG_TYPE) != 0) {
			status = Status::protocol_error; // and so again at every call
			break;
		}
		if (h.size > max_message) {
			queue_reply(h, -E2BIG);
			at += header_size;
			skip_ = h.size - header_size;
			continue;
		}
		if (have_ - at < h.size)
			break;
		handle(h, m + header_size, h.size - header_size);
		at += h.size;
	}
	std::memmove(in_.data(), in_.data() + at, have_ - at);
	have_ -= at;
	const Status sent = flush();
	return status == Status::ok ? sent : status;
}

void Server::handle(const Header &h, const std::uint8_t *payload, std::size_t n)
{
	queue_reply(h, answer(h, payload, n, out_.data() + header_size));
}

// The reply's payload, written to out: its length, or a negative errno.
int Server::answer(const Header &h, const std::uint8_t *p, std::size_t n, std::uint8_t *out)
{
	if (h.command == VERSION)
		return version(p, n, out);
	if (!negotiated_)
		return -EINVAL;
	switch (h.command) {
	case DMA_MAP: return dma_map(p, n);
	case DMA_UNMAP: return dma_unmap(p, n, out);
	case DEVICE_GET_INFO:
		if (n != INFO_SIZE || get32(p) < INFO_SIZE)
			return -EINVAL;
		put32(out, INFO_SIZE);
		put32(out + 4, DEVICE_FLAGS_RESET | DEVICE_FLAGS_PCI);
		put32(out + 8, NUM_REGIONS);
		put32(out + 12, NUM_IRQS);
		return INFO_SIZE;
	case DEVICE_GET_REGION_INFO: return region_info(p, n, out);
	case DEVICE_GET_IRQ_INFO:
		if (n != INFO_SIZE || get32(p) < INFO_SIZE || get32(p + 8) >= NUM_IRQS)
			return -EINVAL;
		put32(out, INFO_SIZE);
		put32(out + 4, 0);
		put32(out + 8, get32(p + 8));
		put32(out + 12, 0); // no interrupt of this type
		return INFO_SIZE;
	case REGION_READ: return region_read(p, n, out);
	case REGION_WRITE: return region_write(p, n, out);
	case DEVICE_RESET:
		if (n != 0)
			return -EINVAL;
		config_ = initial_;
		function_.reset();
		return 0;
	default: return -EOPNOTSUPP;
	}
}

int Server::version(const std::uint8_t *p, std::size_t n, std::uint8_t *out)
{
	if (negotiated_ || n < 4)
		return -EINVAL;
	if (get16(p) != MAJOR)
		return -EPROTONOSUPPORT;
	negotiated_ = true;
	put16(out, MAJOR);
	put16(out + 2, std::min(get16(p + 2), MINOR));
	// The client reads the reply into the buffer it sent the request from.
	const std::string &caps = capabilities();
	if (n < 4 + caps.size() + 1)
		return 4;
	std::memcpy(out + 4, caps.c_str(), caps.size() + 1);
	return static_cast<int>(4 + caps.size() + 1);
}

// A window of the client's memory: kept, to refuse a map over it and an
// unmap of anything else, and never reached (the function does no DMA).
int Server::dma_map(const std::uint8_t *p, std::size_t n)
{
	if (n != DMA_MAP_SIZE)
		return -EINVAL;
	const std::uint64_t address = get64(p + 16), size = get64(p + 24);
	if (size == 0 || address + size < address)
		return -EINVAL;
	// The first window at or past the new one's end, and the one before it,
	// which is the only one that could reach into it.
	auto next = dma_.lower_bound(address + size);
	if (next != dma_.begin() && std::prev(next)->first + std::prev(next)->second > address)
		return -EEXIST;
	if (dma_.size() >= max_dma_maps)
		return -ENOSPC;
	dma_.emplace(address, size);
	return 0;
}

// The reply is the entry unmapped, which must be exactly a window mapped.
int Server::dma_unmap(const std::uint8_t *p, std::size_t n, std::uint8_t *out)
{
	if (n != DMA_UNMAP_SIZE)
		return -EINVAL;
	auto it = dma_.find(get64(p + 8));
	if (it == dma_.end() || it->second != get64(p + 16))
		return -ENOENT;
	dma_.erase(it);
	std::memcpy(out, p, n);
	return static_cast<int>(n);
}

int Server::region_info(const std::uint8_t *p, std::size_t n, std::uint8_t *out) const
{
	if (n != REGION_INFO_SIZE || get32(p) < REGION_INFO_SIZE)
		return -EINVAL;
	const std::uint32_t index = get32(p + 8);
	if (index >= NUM_REGIONS)
		return -EINVAL;
	std::uint32_t size = 0;
	if (index < bars_.size())
		size = bars_[index].size;
	else if (index == CONFIG_REGION)
		size = CFG_SIZE;
	std::memset(out, 0, REGION_INFO_SIZE);
	put32(out, REGION_INFO_SIZE);
	put32(out + 4, size ? REGION_FLAG_READ | REGION_FLAG_WRITE : 0);
	put32(out + 8, index);
	put64(out + 16, size);
	return REGION_INFO_SIZE;
}

// 0 when an access of count bytes at offset lies in a region that takes
// it, else -EINVAL.
int Server::check_access(std::uint32_t region, std::uint64_t offset, std::uint32_t count) const
{
	std::uint64_t size;
	if (region == CONFIG_REGION)
		size = CFG_SIZE;
	else if (region < bars_.size() && bars_[region].size && (count == 1 || count == 2 || count == 4))
		size = bars_[region].size;
	else
		return -EINVAL;
	return count > 0 && offset < size && count <= size - offset ? 0 : -EINVAL;
}

int Server::region_read(const std::uint8_t *p, std::size_t n, std::uint8_t *out)
{
	if (n != ACCESS_SIZE)
		return -EINVAL;
	const std::uint64_t offset = get64(p);
	const std::uint32_t region = get32(p + 8), count = get32(p + 12);
	if (int e = check_access(region, offset, count))
		return e;
	std::memcpy(out, p, ACCESS_SIZE);
	const auto o = static_cast<std::uint32_t>(offset);
	if (region == CONFIG_REGION) {
		config_read(o, count, out + ACCESS_SIZE);
	} else {
		const int w = static_cast<int>(count);
		put(out + ACCESS_SIZE, function_.bar_read(static_cast<int>(region), o, w), w);
	}
	return static_cast<int>(ACCESS_SIZE + count);
}

int Server::region_write(const std::uint8_t *p, std::size_t n, std::uint8_t *out)
{
	if (n < ACCESS_SIZE)
		return -EINVAL;
	const std::uint64_t offset = get64(p);
	const std::uint32_t region = get32(p + 8), count = get32(p + 12);
	if (n - ACCESS_SIZE != count)
		return -EINVAL;
	if (int e = check_access(region, offset, count))
		return e;
	const auto o = static_cast<std::uint32_t>(offset);
	if (region == CONFIG_REGION) {
		config_write(o, count, p + ACCESS_SIZE);
	} else {
		const int w = static_cast<int>(count);
		function_.bar_write(static_cast<int>(region), o, w, get(p + ACCESS_SIZE, w));
	}
	std::memcpy(out, p, ACCESS_SIZE);
	return ACCESS_SIZE;
}

void Server::config_read(std::uint32_t offset, std::uint32_t count, std::uint8_t *out)
{
	while (count > 0) {
		const int w = piece(offset, count);
		std::uint32_t v = 0;
		if (!function_.config_read(offset, w, v))
			v = get(&config_[offset], w);
		put(out, v, w);
		out += w;
		offset += static_cast<std::uint32_t>(w);
		count -= static_cast<std::uint32_t>(w);
	}
}

void Server::config_write(std::uint32_t offset, std::uint32_t count, const std::uint8_t *data)
{
	while (count > 0) {
		const int w = piece(offset, count);
		const std::uint32_t v = get(data, w);
		if (!function_.config_write(offset, w, v)) {
			for (std::uint32_t i = offset; i < offset + static_cast<std::uint32_t>(w); ++i)
				config_[i] = static_cast<std::uint8_t>((config_[i] & ~writable_[i]) |
								       (data[i - offset] & writable_[i]));
			// Software sizes a BAR with a dword of all ones (and then writes
			// the address back): anything else written puts the BAR somewhere.
			const std::uint32_t bar = (offset - CFG_BAR0) / 4;
			if (offset >= CFG_BAR0 && bar < bars_.size() && bars_[bar].size && !(w == 4 && v == 0xFFFFFFFF))
				function_.bar_placed(static_cast<int>(bar),
						     get32(&config_[CFG_BAR0 + 4 * bar]) &
							     get32(&writable_[CFG_BAR0 + 4 * bar]));
		}
		data += w;
		offset += static_cast<std::uint32_t>(w);
		count -= static_cast<std::uint32_t>(w);
	}
}

// Queues the reply to h, for on_readable() to send with the others of the
// same read: result is the payload's length in out_, or a negative errno
// for an error reply.
void Server::queue_reply(const Header &h, int result)
{
	if (h.flags & FLAG_NO_REPLY)
		return;
	const std::size_t payload = result > 0 ? static_cast<std::size_t>(result) : 0;
	std::uint8_t *m = out_.data();
	put16(m, h.id);
	put16(m + 2, h.command);
	put32(m + 4, static_cast<std::uint32_t>(header_size + payload));
	put32(m + 8, TYPE_REPLY | (result < 0 ? FLAG_ERROR : 0));
	put32(m + 12, result < 0 ? static_cast<std::uint32_t>(-result) : 0);
	queue_.insert(queue_.end(), m, m + header_size + payload);
}

Server::Status Server::on_writable() { return fd_ < 0 ? Status::closed : flush(); }

Server::Status Server::flush()
{
	while (queue_at_ < queue_.size()) {
		const ssize_t sent =
			::send(fd_, queue_.data() + queue_at_, queue_.size() - queue_at_, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (sent > 0)
			queue_at_ += static_cast<std::size_t>(sent);
		else if (sent < 0 && errno == EINTR)
			continue;
		else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return Status::ok; // the rest when the socket has room
		else
			return Status::closed;
	}
	queue_.clear();
	queue_at_ = 0;
	return Status::ok;
}

int listen_unix(const std::string &path)
{
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	if (path.empty() || path.size() >= sizeof address.sun_path) {
		errno = path.empty() ? ENOENT : ENAMETOOLONG;
		return -1;
	}
	std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
	const auto *a = reinterpret_cast<const sockaddr *>(&address);
	struct stat st {};
	if (::lstat(path.c_str(), &st) == 0) {
		if (!S_ISSOCK(st.st_mode)) {
			errno = EEXIST;
			return -1;
		}
		// A server that still listens there takes the connection (or has
		// its backlog full); only a socket nobody listens on refuses it.
		const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		if (probe < 0)
			return -1;
		const int connected = ::connect(probe, a, sizeof address);
		const int e = errno;
		::close(probe);
		if (connected == 0 || e == EAGAIN || e == EINPROGRESS) {
			errno = EADDRINUSE;
			return -1;
		}
		if (e != ECONNREFUSED) {
			errno = e;
			return -1;
		}
		if (::unlink(path.c_str()) != 0)
			return -1;
	}
	const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	// The socket file takes its mode from the umask: only the owner may
	// connect, whoever started the server and however.
	const mode_t umask_was = ::umask(077);
	const int bound = ::bind(fd, a, sizeof address);
	::umask(umask_was);
	if (bound != 0 || ::listen(fd, 1) != 0) {
		const int e = errno;
		::close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

int accept_client(int listen_fd)
{
	int fd;
	do
		fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
	while (fd < 0 && errno == EINTR);
	return fd;
}

} // namespace vfio_user
