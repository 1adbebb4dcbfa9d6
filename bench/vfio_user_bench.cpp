// SPDX-License-Identifier: MIT OR GPL-2.0
// What one port access costs the vfio-user server: a REGION_READ of 4 bytes
// of an I/O BAR, request out and reply back, over a socket pair.
//
//   same_thread   the client writes, the server's on_readable() answers and
//                 the client reads, all on one thread: the server's own
//                 work and the four socket calls, without a wake-up
//   two_threads   the server in a thread of its own, waiting in poll() as
//                 a board server does; the client blocks for the reply:
//                 the round trip with both wake-ups, as the monitor sees it
//                 (where the two threads run is the scheduler's choice)
#include "tests/support/vfio_user_client.h"

#include "sim/vfio_user/vfio_user.h"

#include <benchmark/benchmark.h>

#include <poll.h>

#include <atomic>
#include <thread>

namespace {

using testing_support::Bytes;
using testing_support::Fields;

class Port : public vfio_user::Function {
public:
	std::uint32_t bar_read(int, std::uint32_t offset, int) override { return offset; }
	void bar_write(int, std::uint32_t, int, std::uint32_t) override {}
};

const vfio_user::Identity bridge{0x8086, 0x2916, 0, 0, 0x060100, 0};
const std::array<vfio_user::Bar, 6> bars{vfio_user::Bar{64, true}};

Bytes read_request()
{
	return testing_support::vfio_user_message(testing_support::vfio_user_command::region_read,
						  Fields().u64(0x0C).u32(0).u32(4).data, 9);
}
constexpr std::size_t reply_size = 16 + 16 + 4;

// Sends the VERSION and takes its reply, before the timed loop.
void negotiate(testing_support::VfioUserClient &client, vfio_user::Server *server)
{
	client.send(testing_support::vfio_user_message(testing_support::vfio_user_command::version,
						       Fields().u16(0).u16(0).data));
	if (server)
		server->on_readable();
	std::uint8_t reply[64];
	if (::recv(client.fd(), reply, sizeof reply, 0) != 20)
		throw std::runtime_error("no VERSION reply");
}

void recv_reply(int fd, benchmark::State &state)
{
	std::uint8_t reply[64];
	std::size_t got = 0;
	while (got < reply_size) {
		const ssize_t n = ::recv(fd, reply + got, reply_size - got, 0);
		if (n <= 0) {
			state.SkipWithError("the reply did not come");
			return;
		}
		got += static_cast<std::size_t>(n);
	}
}

void region_read_same_thread(benchmark::State &state)
{
	testing_support::VfioUserClient client;
	Port port;
	vfio_user::Server server(client.server_end(), bridge, bars, port);
	negotiate(client, &server);
	const Bytes request = read_request();
	for (auto _ : state) {
		client.send(request);
		server.on_readable();
		recv_reply(client.fd(), state);
	}
}
BENCHMARK(region_read_same_thread)->Name("vfio_user/region_read/same_thread");

void region_read_two_threads(benchmark::State &state)
{
	testing_support::VfioUserClient client;
	Port port;
	vfio_user::Server server(client.server_end(), bridge, bars, port);
	std::atomic<bool> stop{false};
	std::thread serving([&] {
		pollfd p{server.fd(), POLLIN, 0};
		while (!stop && ::poll(&p, 1, 100) >= 0)
			if ((p.revents & POLLIN) && server.on_readable() != vfio_user::Server::Status::ok)
				return;
	});
	negotiate(client, nullptr);
	const Bytes request = read_request();
	for (auto _ : state) {
		client.send(request);
		recv_reply(client.fd(), state);
	}
	stop = true;
	serving.join();
}
BENCHMARK(region_read_two_threads)->Name("vfio_user/region_read/two_threads")->UseRealTime();

} // namespace

BENCHMARK_MAIN();
