// SPDX-License-Identifier: MIT OR GPL-2.0
// The vfio-user server against a client on a socket pair: the client's
// DMA windows, which the server keeps only to hold the client to them, up to
// the protocol's limit, and a descriptor sent with a DMA_MAP, which it does
// not keep.
#include "support/case_names.h"
#include "support/vfio_user_fixture.h"

#include <gmock/gmock.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <vector>

namespace {

namespace cmd = testing_support::vfio_user_command;
using testing_support::Bytes;
using testing_support::Fields;
using testing_support::Negotiated;
using testing_support::vfio_user_message;
using testing_support::VfioUser;
using testing_support::VfioUserMessage;
using testing_support::window;
using vfio_user::Server;
using Status = vfio_user::Server::Status;

// --- DMA windows ------------------------------------------------------------------

struct DmaStep {
	bool map; // else unmap
	std::uint64_t address, size;
	std::uint32_t error; // 0: done
};

struct DmaCase {
	const char *name;
	std::vector<DmaStep> steps; // after a window at 0x10000, 0x10000 bytes
};

void PrintTo(const DmaCase &c, std::ostream *os) { *os << c.name; }

class DmaWindows : public Negotiated<DmaCase> {};

// The server keeps the client's windows only to hold it to them: a map over
// any byte of a window gets EEXIST, an unmap must name exactly one window
// (ENOENT otherwise), and the reply of an unmap is the entry unmapped.
TEST_P(DmaWindows, AreKeptAsTheClientMapsAndUnmapsThem)
{
	auto map = [this](std::uint64_t address, std::uint64_t size) {
		return call(cmd::dma_map, Fields().u32(32).u32(3).u64(0).u64(address).u64(size).data);
	};
	ASSERT_FALSE(map(window, window).failed());
	for (const DmaStep &step : GetParam().steps) {
		const Bytes entry = Fields().u32(24).u32(0).u64(step.address).u64(step.size).data;
		VfioUserMessage r = step.map ? map(step.address, step.size) : call(cmd::dma_unmap, entry);
		EXPECT_EQ(r.error, step.error) << (step.map ? "map " : "unmap ") << step.address << "+" << step.size;
		if (!step.map && !step.error)
			EXPECT_EQ(r.payload, entry);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Steps, DmaWindows,
	::testing::Values(DmaCase{"the same window again", {{true, window, window, EEXIST}}},
			  DmaCase{"over its first byte", {{true, window - 0x1000, 0x1001, EEXIST}}},
			  DmaCase{"over its last byte", {{true, 2 * window - 1, 0x1000, EEXIST}}},
			  DmaCase{"inside it", {{true, window + 0x1000, 0x1000, EEXIST}}},
			  DmaCase{"around it", {{true, 0, 4 * window, EEXIST}}},
			  DmaCase{"right below and right above", {{true, 0, window, 0}, {true, 2 * window, window, 0}}},
			  DmaCase{"of no bytes", {{true, 4 * window, 0, EINVAL}}},
			  DmaCase{"past the end of the address space", {{true, ~0ull - 0xFFF, 0x2000, EINVAL}}},
			  DmaCase{"unmapped and mapped again", {{false, window, window, 0}, {true, window, window, 0}}},
			  DmaCase{"unmapped twice", {{false, window, window, 0}, {false, window, window, ENOENT}}},
			  DmaCase{"unmapped where nothing is", {{false, 4 * window, window, ENOENT}}},
			  DmaCase{"half of it unmapped",
				  {{false, window, window / 2, ENOENT}, {true, window, window, EEXIST}}},
			  DmaCase{"unmapped from inside", {{false, window + 0x1000, window - 0x1000, ENOENT}}}),
	testing_support::ByName());

// A client has as many windows at once as the protocol's default allows, and
// no more.
TEST_F(VfioUser, DmaWindowsStopAtTheLimitOfTheProtocol)
{
	negotiate();
	Bytes stream;
	auto flush = [&] {
		client.send(stream);
		stream.clear();
		ASSERT_EQ(pump(), Status::ok);
		for (const VfioUserMessage &r : client.receive())
			ASSERT_FALSE(r.failed()) << "map " << r.id << ": " << r.error;
	};
	for (std::uint64_t i = 0; i < Server::max_dma_maps; ++i) {
		const Bytes m =
			vfio_user_message(cmd::dma_map, Fields().u32(32).u32(3).u64(0).u64(i * 0x1000).u64(0x1000).data,
					  static_cast<std::uint16_t>(i));
		stream.insert(stream.end(), m.begin(), m.end());
		if (stream.size() > 60000)
			flush();
	}
	flush();
	EXPECT_EQ(Server::max_dma_maps, 65535u);
	VfioUserMessage r =
		call(cmd::dma_map, Fields().u32(32).u32(3).u64(0).u64(Server::max_dma_maps * 0x1000).u64(0x1000).data);
	EXPECT_EQ(r.error, static_cast<std::uint32_t>(ENOSPC));
}

// A client may send a descriptor with a DMA_MAP; the server maps nothing,
// and keeps no descriptor open for it.
TEST_F(VfioUser, ADescriptorSentWithADmaMapIsNotKept)
{
	negotiate();
	auto open_descriptors = [] {
		auto d = std::filesystem::directory_iterator("/proc/self/fd");
		return std::distance(std::filesystem::begin(d), std::filesystem::end(d));
	};
	const int memory = ::memfd_create("guest-memory", MFD_CLOEXEC);
	ASSERT_GE(memory, 0);
	const auto before = open_descriptors();
	const Bytes m = vfio_user_message(cmd::dma_map, Fields().u32(32).u32(3).u64(0).u64(0).u64(0x1000).data);
	iovec io{const_cast<std::uint8_t *>(m.data()), m.size()};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msghdr msg{};
	msg.msg_iov = &io;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	cmsghdr *c = CMSG_FIRSTHDR(&msg);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int));
	std::memcpy(CMSG_DATA(c), &memory, sizeof memory);
	ASSERT_EQ(::sendmsg(client.fd(), &msg, 0), static_cast<ssize_t>(m.size()));
	::close(memory);
	ASSERT_EQ(pump(), Status::ok);
	std::vector<VfioUserMessage> r = client.receive();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_FALSE(r[0].failed());
	EXPECT_EQ(open_descriptors(), before - 1) << "only the client's own copy went";
}

} // namespace
