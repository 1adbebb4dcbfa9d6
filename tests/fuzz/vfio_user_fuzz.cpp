// SPDX-License-Identifier: MIT OR GPL-2.0
// libFuzzer target: the vfio-user server reading any byte stream from a
// client on a socket pair.
//
// An input's first byte says how the rest, the stream, reaches the server:
// 0 all at once, n in pieces of n bytes, the server reading after each piece
// (so that headers and payloads arrive cut anywhere).  The function behind
// the server has an I/O BAR0 of 64 bytes, a memory BAR1 of 4 KiB, an I/O
// BAR2 of 4 bytes and a memory BAR4 of 16 bytes, and owns configuration
// register 0x48.
//
// The target checks, and traps on the first breach:
//   - the function is asked only for accesses inside a BAR that is there, of
//     width 1, 2 or 4, and for configuration pieces of width 1, 2 or 4,
//     naturally aligned, inside the 256 bytes;
//   - the replies are exactly those the stream asks for, in its order: one
//     for each whole command without No_reply up to the first message that
//     cannot be answered (a size under 16, or not a command), with the
//     command's ID and command; a message over Server::max_message is
//     answered at its header and its bytes skipped; a partial message at
//     the end is not answered;
//   - the server ends the connection exactly at such a message;
//   - every reply is flagged a reply, an error reply is a header alone with
//     its errno set, a success has no errno, and a VERSION reply is no
//     longer than its request;
//   - every call returns (a read that waited would hang the run).
// Reads past a buffer are caught by AddressSanitizer, undefined behaviour by
// UBSan.
#include "fuzz_check.h"
#include "support/vfio_user_client.h"

#include "sim/vfio_user/vfio_user.h"

#include <poll.h>

namespace {

using testing_support::Bytes;
using testing_support::VfioUserMessage;
using Status = vfio_user::Server::Status;
using fuzz_check::check;

const std::array<vfio_user::Bar, 6> bars{vfio_user::Bar{64, true}, vfio_user::Bar{4096, false}, vfio_user::Bar{4, true},
					 vfio_user::Bar{}, vfio_user::Bar{16, false}};

class Checked : public vfio_user::Function {
public:
	std::uint32_t bar_read(int bar, std::uint32_t offset, int width) override
	{
		check_bar(bar, offset, width);
		return offset * 0x01010101u;
	}
	void bar_write(int bar, std::uint32_t offset, int width, std::uint32_t) override
	{
		check_bar(bar, offset, width);
	}
	bool config_read(std::uint32_t offset, int width, std::uint32_t &value) override
	{
		check_config(offset, width);
		value = 0xC041;
		return offset == 0x48;
	}
	bool config_write(std::uint32_t offset, int width, std::uint32_t) override
	{
		check_config(offset, width);
		return offset == 0x48;
	}
	void bar_placed(int bar, std::uint32_t address) override
	{
		check(bar >= 0 && bar < 6 && bars[static_cast<std::size_t>(bar)].size != 0,
		      "a BAR that is not there placed", bar);
		check((address & (bars[static_cast<std::size_t>(bar)].size - 1)) == 0, "a BAR placed off its size", bar,
		      address);
	}

private:
	static void check_bar(int bar, std::uint32_t offset, int width)
	{
		check(bar >= 0 && bar < 6 && bars[static_cast<std::size_t>(bar)].size != 0,
		      "an access to a BAR that is not there", bar);
		check(width == 1 || width == 2 || width == 4, "a BAR access of a width no bus carries", width);
		check(offset + static_cast<std::uint64_t>(width) <= bars[static_cast<std::size_t>(bar)].size,
		      "a BAR access past its end", offset, width);
	}
	static void check_config(std::uint32_t offset, int width)
	{
		check(width == 1 || width == 2 || width == 4, "a configuration piece of a width no bus carries", width);
		check(offset % static_cast<std::uint32_t>(width) == 0, "a configuration piece not naturally aligned",
		      offset, width);
		check(offset + static_cast<std::uint32_t>(width) <= 256, "a configuration piece past the space", offset,
		      width);
	}
};

struct Expected {
	std::uint16_t id, command;
	std::uint32_t request_size;
};

std::uint32_t u32(const std::uint8_t *p)
{
	std::uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}
std::uint16_t u16(const std::uint8_t *p)
{
	std::uint16_t v;
	std::memcpy(&v, p, 2);
	return v;
}

// The replies the stream asks for, and whether it has a message that ends
// the connection.
std::vector<Expected> expected_replies(const std::uint8_t *s, std::size_t n, bool &ends)
{
	std::vector<Expected> out;
	ends = false;
	std::size_t at = 0;
	while (n - at >= 16) {
		const std::uint32_t size = u32(s + at + 4), flags = u32(s + at + 8);
		if (size < 16 || (flags & 0xF) != 0) {
			ends = true;
			break;
		}
		if (size <= vfio_user::Server::max_message && n - at < size)
			break;
		if (!(flags & testing_support::vfio_user_no_reply))
			out.push_back({u16(s + at), u16(s + at + 2), size});
		if (n - at < size)
			break;
		at += size;
	}
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 1)
		return 0;
	const std::size_t piece = data[0];
	const std::uint8_t *stream = data + 1;
	const std::size_t n = size - 1;

	testing_support::VfioUserClient client;
	Checked function;
	vfio_user::Server server(client.server_end(), {0x8086, 0x2916, 0, 0, 0x060100, 0}, bars, function);

	// The replies to one read (up to 256 of a header each) fit the socket
	// twice over: a reply never waits for room.
	const int room = 1 << 18;
	::setsockopt(server.fd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);

	Status status = Status::ok;
	std::vector<VfioUserMessage> got;
	std::size_t sent = 0;
	while (sent < n && status == Status::ok) {
		const std::size_t k = piece ? std::min(piece, n - sent) : n;
		client.send(Bytes(stream + sent, stream + sent + k));
		sent += k;
		// What one piece brought may take several reads (a read takes at
		// most max_message bytes).
		pollfd p{server.fd(), POLLIN, 0};
		while (status == Status::ok && ::poll(&p, 1, 0) == 1) {
			status = server.on_readable();
			std::vector<VfioUserMessage> r = client.receive();
			got.insert(got.end(), r.begin(), r.end());
		}
	}
	// Replies that waited in the connection's queue: none should, with the
	// room above, but each one asked for must come all the same.
	for (int i = 0; i < 100 && status == Status::ok && (server.events() & POLLOUT); ++i) {
		status = server.on_writable();
		std::vector<VfioUserMessage> r = client.receive();
		got.insert(got.end(), r.begin(), r.end());
	}
	check(status != Status::closed, "the client's socket seen closed");

	bool ends = false;
	const std::vector<Expected> want = expected_replies(stream, n, ends);
	check((status == Status::protocol_error) == ends, "the connection ended, or not, against the stream",
	      static_cast<long long>(status), ends);

	check(client.pending() == 0, "a partial reply", static_cast<long long>(client.pending()));
	check(got.size() == want.size(), "replies against the commands that ask for one",
	      static_cast<long long>(got.size()), static_cast<long long>(want.size()));
	for (std::size_t i = 0; i < got.size(); ++i) {
		const VfioUserMessage &r = got[i];
		check(r.id == want[i].id && r.command == want[i].command, "a reply out of order", r.id, want[i].id);
		check((r.flags & 0xF) == testing_support::vfio_user_reply, "a reply not flagged a reply", r.flags);
		if (r.failed())
			check(r.payload.empty() && r.error != 0, "an error reply with a payload or no errno",
			      static_cast<long long>(r.payload.size()), r.error);
		else
			check(r.error == 0, "a success with an errno", r.error);
		if (r.command == testing_support::vfio_user_command::version)
			check(r.size <= want[i].request_size, "a VERSION reply longer than its request", r.size,
			      want[i].request_size);
	}
	return 0;
}
