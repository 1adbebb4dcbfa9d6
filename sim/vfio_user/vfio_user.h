// SPDX-License-Identifier: MIT OR GPL-2.0
// The device side of vfio-user: one PCI function, emulated in this process,
// served over a Unix stream socket to a virtual machine monitor that gives
// it to its guest.
//
// The monitor is the client: it sends commands, each a 16-byte header and a
// payload, and waits for the reply, which carries the command's message ID
// and the same header layout.  This server answers:
//   VERSION                 version 0.0 (no minor above the client's);
//                           capabilities {"max_data_xfer_size": N}, the most
//                           data one region access may carry (what fits a
//                           message of max_message bytes), left out when they
//                           would make the reply longer than the request,
//                           which the client reads it into
//   DMA_MAP, DMA_UNMAP      the client's windows, kept per connection and
//                           never reached: a map over a window already
//                           mapped gets EEXIST, an unmap that is not exactly
//                           one window ENOENT, a map past max_dma_maps ENOSPC
//   DEVICE_GET_INFO         a PCI device that can be reset, with the nine
//                           standard regions and five interrupt types
//   DEVICE_GET_REGION_INFO  regions 0-5 the BARs (read and write, never
//                           mapped), 7 the 256-byte configuration space, the
//                           rest (6 the ROM, 8 VGA) absent
//   DEVICE_GET_IRQ_INFO     no interrupt of any of the five types
//   REGION_READ, _WRITE     the BARs through the Function, 1, 2 or 4 bytes
//                           at a time, as they came; the configuration space
//                           in naturally aligned pieces of 1, 2 or 4 bytes,
//                           each offered to the Function first
//   DEVICE_RESET            the configuration header as it started, then
//                           Function::reset()
// Every other command, and every message whose size or fields are wrong,
// gets an error reply (a header alone, with the errno in its error field):
// EINVAL for a wrong size or field, or any command before VERSION; E2BIG for
// a message over max_message bytes, whose payload is then skipped unread;
// EOPNOTSUPP for a command this server does not serve; EPROTONOSUPPORT for
// a major version other than 0 (the client may propose another).  A command
// with the No_reply flag gets no reply, even an error.  A message that
// cannot be answered ends the connection (Status::protocol_error): a size
// below the header's 16 bytes (the stream can no longer be split into
// messages) or a message that is not a command (this server sends no
// commands, so there is nothing a reply could answer).
//
// A client that goes away may come back, or another take its place: the
// device (its configuration header, where its BARs are, the Function) is as
// the last client left it, while what belonged to that client (its VERSION,
// its DMA windows, replies it never took) goes with it.
//
// Data in the messages is in the host's byte order, which the configuration
// space's own (little-endian) is, on x86.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vfio_user {

// The standard type-0 configuration header that the function presents.
struct Identity {
	std::uint16_t vendor, device, subsystem_vendor = 0, subsystem = 0;
	std::uint32_t class_code; // 24 bits: base class, subclass, programming interface
	std::uint8_t revision = 0;
};

// A base address register: size is a power of two, at least 4 bytes for I/O
// space and 16 for memory (32-bit, not prefetchable); 0 leaves the BAR out.
struct Bar {
	std::uint32_t size = 0;
	bool io = false;
};

// One PCI function's behaviour, which the server's user implements.
class Function {
public:
	virtual ~Function() = default;
	// An access to a BAR: width 1, 2 or 4, offset within the BAR, the
	// access within the BAR's size (not necessarily aligned).  A read's
	// value is taken in its low width bytes.
	virtual std::uint32_t bar_read(int bar, std::uint32_t offset, int width) = 0;
	virtual void bar_write(int bar, std::uint32_t offset, int width, std::uint32_t value) = 0;
	// Configuration registers the function owns itself (e.g. GPIOBASE at
	// 0x48): return true and the value to answer; false leaves the access to
	// the server's own header, which reads 0 beyond 0x40 and takes no write
	// there.  Accesses are naturally aligned, width 1, 2 or 4.
	virtual bool config_read(std::uint32_t /*offset*/, int /*width*/, std::uint32_t & /*value*/) { return false; }
	virtual bool config_write(std::uint32_t /*offset*/, int /*width*/, std::uint32_t /*value*/) { return false; }
	// Where the firmware or the guest's kernel put a BAR, after each write
	// of its register but the dword of all ones that sizes it: the address
	// bits (the I/O or memory flag bits cleared), changed or not.
	virtual void bar_placed(int /*bar*/, std::uint32_t /*address*/) {}
	// DEVICE_RESET: the server's header is back as it started (the BARs at
	// 0), and the function's own registers should be too.
	virtual void reset() {}
};

// One PCI function, served to one client connection at a time.  The caller
// owns the poll loop: it polls fd() for events() and calls on_readable() or
// on_writable() when it may.
//
// Nothing here waits for a client: on_readable() takes what one read gets
// (at most max_message bytes), answers every whole message in it and keeps a
// partial one for the next call, so a client that sends half a message and
// stops costs a buffer, never a wait.  Replies go out as far as the socket
// takes them at once; the rest waits in the connection's own queue, which
// on_writable() sends on.  While max_queued bytes of replies wait, the
// client's messages are left unread (events() asks for no POLLIN), so a
// client that takes no replies stalls only itself, and its own sends.  A
// client that goes away never raises SIGPIPE.
class Server {
public:
	static constexpr std::size_t header_size = 16;
	// Nothing this server accepts comes near it (the largest is a 256-byte
	// configuration write, or the client's VERSION with its capabilities).
	static constexpr std::size_t max_message = 4096;
	// The most data a region access may carry: what a message of
	// max_message bytes holds after its header and the access's fields.
	static constexpr std::size_t max_data_xfer_size = max_message - header_size - 16;
	// The most DMA windows a client may have at once (the protocol's default).
	static constexpr std::size_t max_dma_maps = 65535;
	// Replies waiting beyond this stop the reading of the client's messages.
	static constexpr std::size_t max_queued = std::size_t{64} * 1024;

	// Throws std::invalid_argument for a BAR whose size breaks the rules
	// above.  The identity and BARs are copied; the function must outlive
	// the server.
	Server(const Identity &identity, const std::array<Bar, 6> &bars, Function &function);
	// The same with fd, a connected stream socket, as its first client
	// (closed, should the BARs be refused).
	Server(int fd, const Identity &identity, const std::array<Bar, 6> &bars, Function &function);
	~Server();
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	// fd, a connected stream socket, is the client from now on; the server
	// closes it when the client goes.  Any client before it is let go first.
	void connect(int fd);
	// Lets the client go: its socket closed, its VERSION, DMA windows, unread
	// bytes and unsent replies forgotten.  The device stays as it is.
	void disconnect();
	bool connected() const { return fd_ >= 0; }
	// The client's socket, -1 without one.
	int fd() const { return fd_; }
	// What to poll fd() for: POLLIN while the reply queue has room, POLLOUT
	// while replies wait; 0 without a client.
	short events() const;
	// The client has sent an accepted VERSION.
	bool negotiated() const { return negotiated_; }

	enum class Status {
		ok,             // answered what had arrived, if anything
		closed,         // the client went away (or the socket failed)
		protocol_error, // the client broke the protocol beyond answering: drop it
	};
	Status on_readable();
	// Sends on what waits in the reply queue.
	Status on_writable();

private:
	struct Header {
		std::uint16_t id, command;
		std::uint32_t size, flags;
	};

	void set_up(const Identity &identity);
	void handle(const Header &h, const std::uint8_t *payload, std::size_t n);
	int answer(const Header &h, const std::uint8_t *p, std::size_t n, std::uint8_t *out);
	int version(const std::uint8_t *p, std::size_t n, std::uint8_t *out);
	int dma_map(const std::uint8_t *p, std::size_t n);
	int dma_unmap(const std::uint8_t *p, std::size_t n, std::uint8_t *out);
	int region_info(const std::uint8_t *p, std::size_t n, std::uint8_t *out) const;
	int region_read(const std::uint8_t *p, std::size_t n, std::uint8_t *out);
	int region_write(const std::uint8_t *p, std::size_t n, std::uint8_t *out);
	int check_access(std::uint32_t region, std::uint64_t offset, std::uint32_t count) const;
	void config_read(std::uint32_t offset, std::uint32_t count, std::uint8_t *out);
	void config_write(std::uint32_t offset, std::uint32_t count, const std::uint8_t *data);
	void queue_reply(const Header &h, int result);
	Status flush();

	int fd_ = -1;
	std::array<Bar, 6> bars_;
	Function &function_;
	std::array<std::uint8_t, 256> initial_{}; // the header after a reset
	std::array<std::uint8_t, 256> config_{};
	std::array<std::uint8_t, 256> writable_{}; // the bits a write of the header changes

	// The client's.
	bool negotiated_ = false;
	std::map<std::uint64_t, std::uint64_t> dma_; // its DMA windows: address, size
	std::vector<std::uint8_t> in_;               // max_message bytes: what has arrived and is not answered
	std::size_t have_ = 0;
	std::uint64_t skip_ = 0;          // bytes of a refused oversized message still to come
	std::vector<std::uint8_t> out_;   // the reply being built
	std::vector<std::uint8_t> queue_; // replies not yet sent, from queue_at_ on
	std::size_t queue_at_ = 0;
};

// A listening Unix stream socket at path, which only its owner may connect
// to (made with umask 077, whatever the caller's).  A socket already there
// is tried first: one that a server still listens on is left alone and the
// call fails with EADDRINUSE; one left by a server that went is replaced.
// Anything else at path is left alone and the call fails with EEXIST.
// Returns the descriptor, or -1 with errno.
int listen_unix(const std::string &path);
// The next client of a listening socket (waiting for one): its descriptor,
// or -1 with errno.
int accept_client(int listen_fd);

} // namespace vfio_user
