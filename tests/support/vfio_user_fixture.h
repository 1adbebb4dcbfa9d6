// SPDX-License-Identifier: MIT OR GPL-2.0
// The vfio-user server's tests' fixtures: a PCI function that records what
// reaches it, the chipset bridge's identity and BARs, and a server on one end
// of a socket pair with a client on the other, on the test's thread.
#pragma once

#include "vfio_user_client.h"

#include "sim/vfio_user/vfio_user.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

inline constexpr std::uint32_t config_region = 7;
inline constexpr std::uint32_t gpiobase = 0x48;

// A function like the chipset's LPC bridge: BAR memory that reads back what
// was written, and a GPIOBASE register of its own that reads back where BAR0
// was put, with its I/O space bit.  It records every call.
class RecordingFunction : public vfio_user::Function {
public:
	struct Access {
		char what; // 'r' read, 'w' write
		int bar;
		std::uint32_t offset;
		int width;
		std::uint32_t value;
		bool operator==(const Access &) const = default;
	};
	struct Ask {
		std::uint32_t offset;
		int width;
		bool operator==(const Ask &) const = default;
	};
	std::vector<Access> accesses;
	std::vector<Ask> config_asks;
	std::vector<std::pair<int, std::uint32_t>> placed;
	int resets = 0;
	std::uint32_t gpiobase_value = 1;
	std::array<vfio_user::Bar, 6> bars{};

	std::uint32_t bar_read(int bar, std::uint32_t offset, int width) override
	{
		check(bar, offset, width);
		std::uint32_t v = 0;
		for (int i = width - 1; i >= 0; --i)
			v = v << 8 | memory[{bar, offset + static_cast<std::uint32_t>(i)}];
		accesses.push_back({'r', bar, offset, width, v});
		return v;
	}
	void bar_write(int bar, std::uint32_t offset, int width, std::uint32_t value) override
	{
		check(bar, offset, width);
		for (int i = 0; i < width; ++i)
			memory[{bar, offset + static_cast<std::uint32_t>(i)}] =
				static_cast<std::uint8_t>(value >> (8 * i));
		accesses.push_back({'w', bar, offset, width, value});
	}
	bool config_read(std::uint32_t offset, int width, std::uint32_t &value) override
	{
		config_asks.push_back({offset, width});
		if (offset < gpiobase || offset >= gpiobase + 4)
			return false;
		value = gpiobase_value >> (8 * (offset - gpiobase));
		return true;
	}
	bool config_write(std::uint32_t offset, int width, std::uint32_t) override
	{
		config_asks.push_back({offset, width});
		return offset >= gpiobase && offset < gpiobase + 4; // follows BAR0, takes no write
	}
	void bar_placed(int bar, std::uint32_t address) override
	{
		placed.emplace_back(bar, address);
		if (bar == 0)
			gpiobase_value = address | 1;
	}
	void reset() override
	{
		++resets;
		gpiobase_value = 1;
	}

private:
	std::map<std::pair<int, std::uint32_t>, std::uint8_t> memory; // what was written, by BAR and offset

	void check(int bar, std::uint32_t offset, int width) const
	{
		if (offset + static_cast<std::uint64_t>(width) > bars.at(static_cast<std::size_t>(bar)).size)
			throw std::out_of_range("an access past the BAR's end");
	}
};

// The ISA bridge: a 64-byte I/O BAR0, a 4 KiB memory BAR1, nothing else.
inline const vfio_user::Identity bridge{0x8086, 0x2916, 0x1028, 0x0245, 0x060100, 0x02};
inline const std::array<vfio_user::Bar, 6> bridge_bars{vfio_user::Bar{64, true}, vfio_user::Bar{4096, false}};

// The capabilities a monitor proposes with its VERSION.
inline const std::string client_capabilities =
	R"({"capabilities":{"max_msg_fds":8,"max_data_xfer_size":1048576,"pgsizes":4096,"max_dma_maps":65535}})";

// A REGION_READ's payload (no data) or a REGION_WRITE's.
inline Bytes access(std::uint32_t region, std::uint64_t offset, std::uint32_t count, const Bytes &data = {})
{
	return Fields().u64(offset).u32(region).u32(count).bytes(data).data;
}

class VfioUser : public ::testing::Test {
protected:
	using Status = vfio_user::Server::Status;

	RecordingFunction device;
	VfioUserClient client;
	std::optional<vfio_user::Server> server;
	std::uint16_t next_id = 0x100;

	void SetUp() override { start(bridge_bars); }

	void start(const std::array<vfio_user::Bar, 6> &bars)
	{
		device.bars = bars;
		server.emplace(client.server_end(), bridge, bars, device);
	}

	// Lets the server read everything the client has sent: the last status.
	Status pump()
	{
		Status s = Status::ok;
		pollfd p{server->fd(), POLLIN, 0};
		while (s == Status::ok && ::poll(&p, 1, 0) == 1)
			s = server->on_readable();
		return s;
	}

	// Sends raw bytes; the replies they got.
	std::vector<VfioUserMessage> exchange(const Bytes &raw)
	{
		client.send(raw);
		EXPECT_EQ(pump(), Status::ok);
		return client.receive();
	}

	// One command and its one reply, which carries the command's ID.
	VfioUserMessage call(std::uint16_t command, const Bytes &payload)
	{
		const std::uint16_t id = next_id++;
		std::vector<VfioUserMessage> r = exchange(vfio_user_message(command, payload, id));
		if (r.size() != 1) {
			ADD_FAILURE() << r.size() << " replies to command " << command;
			return {};
		}
		EXPECT_EQ(r[0].id, id);
		EXPECT_EQ(r[0].command, command);
		EXPECT_EQ(r[0].flags & 0xF, vfio_user_reply);
		EXPECT_EQ(r[0].size, 16 + r[0].payload.size());
		return r[0];
	}
	VfioUserMessage ok_call(std::uint16_t command, const Bytes &payload)
	{
		VfioUserMessage r = call(command, payload);
		EXPECT_FALSE(r.failed()) << "command " << command << " failed with errno " << r.error;
		EXPECT_EQ(r.error, 0u);
		return r;
	}

	static Bytes version_request(std::uint16_t major, std::uint16_t minor, const std::string &caps)
	{
		Fields f;
		f.u16(major).u16(minor);
		if (!caps.empty())
			f.text(caps);
		return f.data;
	}
	void negotiate() { ok_call(vfio_user_command::version, version_request(0, 0, client_capabilities)); }

	static Bytes le(std::uint32_t value, int width)
	{
		Bytes b(static_cast<std::size_t>(width));
		std::memcpy(b.data(), &value, b.size());
		return b;
	}
	std::uint32_t read(std::uint32_t region, std::uint32_t offset, int width)
	{
		const auto count = static_cast<std::uint32_t>(width);
		VfioUserMessage r = ok_call(vfio_user_command::region_read, access(region, offset, count));
		if (r.payload.size() != 16 + count) {
			ADD_FAILURE() << "a read of " << count << " bytes answered with " << r.payload.size();
			return 0;
		}
		EXPECT_EQ(Bytes(r.payload.begin(), r.payload.begin() + 16), access(region, offset, count));
		std::uint32_t v = 0;
		std::memcpy(&v, r.payload.data() + 16, count);
		return v;
	}
	void write(std::uint32_t region, std::uint32_t offset, int width, std::uint32_t value)
	{
		const auto count = static_cast<std::uint32_t>(width);
		VfioUserMessage r =
			ok_call(vfio_user_command::region_write, access(region, offset, count, le(value, width)));
		EXPECT_EQ(r.payload, access(region, offset, count)) << "the reply names the access, without data";
	}
	std::uint32_t cfg(std::uint32_t offset, int width = 4) { return read(config_region, offset, width); }
	void set_cfg(std::uint32_t offset, int width, std::uint32_t value)
	{
		write(config_region, offset, width, value);
	}
};

// A table's case, run once the VERSION is accepted.
template <typename Case> class Negotiated : public VfioUser, public ::testing::WithParamInterface<Case> {
protected:
	void SetUp() override
	{
		VfioUser::SetUp();
		negotiate();
	}
};

// A DMA window of the client's: 0x10000 bytes at 0x10000.
inline constexpr std::uint64_t window = 0x10000;

} // namespace testing_support
