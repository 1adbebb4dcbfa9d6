// SPDX-License-Identifier: MIT OR GPL-2.0
// The vfio-user server against a client on a socket pair: the start-up
// sequence a virtual machine monitor sends, the version rules, the
// configuration header and its BARs, region accesses of every width, and
// bad messages, which get an error reply or end the connection, and never
// reach the function.
#include "support/case_names.h"
#include "support/vfio_user_client.h"

#include "sim/vfio_user/vfio_user.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace {

namespace cmd = testing_support::vfio_user_command;
using testing_support::Bytes;
using testing_support::Fields;
using testing_support::vfio_user_message;
using testing_support::vfio_user_no_reply;
using testing_support::vfio_user_reply;
using testing_support::VfioUserClient;
using testing_support::VfioUserMessage;
using vfio_user::Bar;
using vfio_user::Server;
using Status = vfio_user::Server::Status;

constexpr std::uint32_t config_region = 7;
constexpr std::uint32_t gpiobase = 0x48;

// A function like the chipset's LPC bridge: BAR memory that reads back what
// was written, and a GPIOBASE register of its own that reads back where BAR0
// was put, with its I/O space bit.  It records every call.
class Device : public vfio_user::Function {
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
	std::array<Bar, 6> bars{};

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
const vfio_user::Identity bridge{0x8086, 0x2916, 0x1028, 0x0245, 0x060100, 0x02};
const std::array<Bar, 6> bridge_bars{Bar{64, true}, Bar{4096, false}};

// The capabilities a monitor proposes with its VERSION.
const std::string client_capabilities =
	R"({"capabilities":{"max_msg_fds":8,"max_data_xfer_size":1048576,"pgsizes":4096,"max_dma_maps":65535}})";

// A REGION_READ's payload (no data) or a REGION_WRITE's.
Bytes access(std::uint32_t region, std::uint64_t offset, std::uint32_t count, const Bytes &data = {})
{
	return Fields().u64(offset).u32(region).u32(count).bytes(data).data;
}

class VfioUser : public ::testing::Test {
protected:
	Device device;
	VfioUserClient client;
	std::optional<Server> server;
	std::uint16_t next_id = 0x100;

	void SetUp() override { start(bridge_bars); }

	void start(const std::array<Bar, 6> &bars)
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
	void negotiate() { ok_call(cmd::version, version_request(0, 0, client_capabilities)); }

	static Bytes le(std::uint32_t value, int width)
	{
		Bytes b(static_cast<std::size_t>(width));
		std::memcpy(b.data(), &value, b.size());
		return b;
	}
	std::uint32_t read(std::uint32_t region, std::uint32_t offset, int width)
	{
		const auto count = static_cast<std::uint32_t>(width);
		VfioUserMessage r = ok_call(cmd::region_read, access(region, offset, count));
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
		VfioUserMessage r = ok_call(cmd::region_write, access(region, offset, count, le(value, width)));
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

// What a monitor sends as it brings the device up, in its order, and what
// follows: the firmware sizing and placing BAR0, the GPIO block at the
// address GPIOBASE then gives, and the machine's reset.
TEST_F(VfioUser, TheStartUpSequenceOfAMonitorIsAnsweredInItsOrder)
{
	const Bytes request = version_request(0, 0, client_capabilities);
	VfioUserMessage v = ok_call(cmd::version, request);
	EXPECT_EQ(v.u16(0), 0u) << "major";
	EXPECT_EQ(v.u16(2), 0u) << "minor";
	EXPECT_LE(v.size, 16 + request.size()) << "the reply fits the buffer the request came from";

	for (std::uint64_t i = 0; i < 5; ++i) {
		VfioUserMessage m =
			ok_call(cmd::dma_map, Fields().u32(32).u32(3).u64(0).u64(i << 32).u64(0x80000000).data);
		EXPECT_TRUE(m.payload.empty());
	}

	VfioUserMessage info = ok_call(cmd::device_get_info, Fields().u32(16).u32(0).u32(0).u32(0).data);
	EXPECT_EQ(info.payload, Fields().u32(16).u32(0x3).u32(9).u32(5).data)
		<< "PCI, resettable, 9 regions, 5 IRQ types";

	struct RegionRow {
		std::uint32_t index;
		std::uint32_t flags;
		std::uint64_t size;
	};
	for (RegionRow row : {RegionRow{0, 3, 64}, RegionRow{1, 3, 4096}, RegionRow{2, 0, 0}, RegionRow{3, 0, 0},
			      RegionRow{4, 0, 0}, RegionRow{5, 0, 0}, RegionRow{7, 3, 256}}) {
		VfioUserMessage r = ok_call(cmd::device_get_region_info,
					    Fields().u32(32).u32(0).u32(row.index).u32(0).u64(0).u64(0).data);
		EXPECT_EQ(r.payload, Fields().u32(32).u32(row.flags).u32(row.index).u32(0).u64(row.size).u64(0).data)
			<< "region " << row.index;
	}

	VfioUserMessage irq = ok_call(cmd::device_get_irq_info, Fields().u32(16).u32(0).u32(3).u32(0).data);
	EXPECT_EQ(irq.payload, Fields().u32(16).u32(0).u32(3).u32(0).data) << "no error interrupt";

	VfioUserMessage all = ok_call(cmd::region_read, access(config_region, 0, 256));
	ASSERT_EQ(all.payload.size(), 16u + 256);
	const Bytes config(all.payload.begin() + 16, all.payload.end());
	EXPECT_EQ(Bytes(config.begin(), config.begin() + 16),
		  (Bytes{0x86, 0x80, 0x16, 0x29, 0, 0, 0, 0, 0x02, 0x00, 0x01, 0x06, 0, 0, 0, 0}));
	EXPECT_EQ(Bytes(config.begin() + 0x10, config.begin() + 0x18), (Bytes{0x01, 0, 0, 0, 0, 0, 0, 0}))
		<< "BAR0 I/O space, BAR1 memory";
	EXPECT_EQ(config[0x3d], 0) << "interrupt pin";
	EXPECT_EQ(config[0x34], 0) << "capabilities pointer";
	EXPECT_EQ(config[0x48], 1) << "GPIOBASE from the function";

	set_cfg(0x10, 4, 0xFFFFFFFF);
	EXPECT_EQ(cfg(0x10), 0xFFFFFFC1u) << "the size of BAR0, I/O space";
	set_cfg(0x10, 4, 0x0000C040);
	EXPECT_EQ(cfg(0x10), 0x0000C041u);
	EXPECT_THAT(device.placed, ::testing::ElementsAre(std::pair{0, 0xC040u})) << "the sizing write places nothing";
	EXPECT_EQ(cfg(gpiobase), 0x0000C041u) << "GPIOBASE reads back where BAR0 went";
	set_cfg(0x04, 2, 0x0001);
	EXPECT_EQ(cfg(0x04, 2), 0x0001u) << "I/O space decoding on";

	write(0, 0x0C, 4, 0x12345678);
	EXPECT_EQ(read(0, 0x0E, 1), 0x34u);

	ok_call(cmd::device_reset, {});
	EXPECT_EQ(device.resets, 1);
	EXPECT_EQ(cfg(0x10), 0x1u) << "BAR0 unplaced";
	EXPECT_EQ(cfg(0x04, 2), 0u);
	EXPECT_EQ(cfg(gpiobase), 0x1u);

	const Bytes entry = Fields().u32(24).u32(0).u64(1ull << 32).u64(0x80000000).data;
	EXPECT_EQ(ok_call(cmd::dma_unmap, entry).payload, entry) << "the reply is the entry unmapped";
}

// --- VERSION ------------------------------------------------------------------

struct VersionCase {
	const char *name;
	Bytes request;
	std::uint32_t error; // 0: accepted
	Bytes reply;         // when accepted
};

void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

class Version : public VfioUser, public ::testing::WithParamInterface<VersionCase> {};

// The reply's major is the client's, its minor no higher than the client's,
// and it is no longer than the request; until a VERSION is accepted, every
// other command is refused.
TEST_P(Version, IsAnsweredByTheRulesAndGatesEveryOtherCommand)
{
	const VersionCase &c = GetParam();
	VfioUserMessage r = call(cmd::version, c.request);
	EXPECT_EQ(r.error, c.error);
	if (c.error) {
		EXPECT_TRUE(r.failed());
		EXPECT_TRUE(r.payload.empty());
	} else {
		EXPECT_FALSE(r.failed());
		EXPECT_EQ(r.payload, c.reply);
		EXPECT_LE(r.payload.size(), c.request.size());
	}
	VfioUserMessage info = call(cmd::device_get_info, Fields().u32(16).u32(0).u32(0).u32(0).data);
	EXPECT_EQ(info.failed(), c.error != 0);
}

// The most data a region access may carry: what the largest message the
// server takes (4096 bytes) holds after its header and the access's fields,
// where the protocol's default of 1 MiB would have the client send messages
// it refuses.
const Bytes server_capabilities = Fields().text(R"({"capabilities":{"max_data_xfer_size":4064}})").data;

INSTANTIATE_TEST_SUITE_P(
	Requests, Version,
	::testing::Values(
		VersionCase{"version 0.0 with capabilities", Fields().u16(0).u16(0).text(client_capabilities).data, 0,
			    Fields().u16(0).u16(0).bytes(server_capabilities).data},
		VersionCase{"a higher minor is answered with 0", Fields().u16(0).u16(7).text(client_capabilities).data,
			    0, Fields().u16(0).u16(0).bytes(server_capabilities).data},
		VersionCase{"no version data: none in the reply", Fields().u16(0).u16(0).data, 0,
			    Fields().u16(0).u16(0).data},
		VersionCase{"version data shorter than the reply's: none in the reply",
			    Fields().u16(0).u16(0).text(R"({"a":1})").data, 0, Fields().u16(0).u16(0).data},
		VersionCase{
			"another major", Fields().u16(1).u16(0).text(client_capabilities).data, EPROTONOSUPPORT, {}},
		VersionCase{"no minor", Fields().u16(0).data, EINVAL, {}}),
	testing_support::ByName());

// --- the configuration header -------------------------------------------------------

struct ConfigCase {
	const char *name;
	std::uint32_t offset;
	int width;
	std::optional<std::uint32_t> written; // nothing: read only
	std::uint32_t read;                   // what a read of the same width gives then
};

void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

class ConfigHeader : public Negotiated<ConfigCase> {};

// Each register reads as the identity and BARs give it and takes a write
// only in its writable bits; none of them is a BAR placement.
TEST_P(ConfigHeader, ReadsAsTheIdentityGivesItAndTakesOnlyItsWritableBits)
{
	const ConfigCase &c = GetParam();
	if (c.written)
		set_cfg(c.offset, c.width, *c.written);
	EXPECT_EQ(cfg(c.offset, c.width), c.read);
	EXPECT_TRUE(device.placed.empty());
	EXPECT_TRUE(device.accesses.empty());
}

INSTANTIATE_TEST_SUITE_P(
	Registers, ConfigHeader,
	::testing::Values(
		ConfigCase{"vendor", 0x00, 2, {}, 0x8086}, ConfigCase{"device", 0x02, 2, {}, 0x2916},
		ConfigCase{"both IDs", 0x00, 4, {}, 0x29168086},
		ConfigCase{"revision and class", 0x08, 4, {}, 0x06010002}, ConfigCase{"base class", 0x0B, 1, {}, 0x06},
		ConfigCase{"header type 0", 0x0E, 1, {}, 0}, ConfigCase{"BAR0 I/O space", 0x10, 4, {}, 0x1},
		ConfigCase{"BAR1 memory", 0x14, 4, {}, 0}, ConfigCase{"subsystem", 0x2C, 4, {}, 0x02451028},
		ConfigCase{"capabilities pointer", 0x34, 1, {}, 0}, ConfigCase{"interrupt pin", 0x3D, 1, {}, 0},
		ConfigCase{"GPIOBASE from the function", gpiobase, 4, {}, 1},
		ConfigCase{"a register nobody owns", 0x40, 4, {}, 0}, ConfigCase{"the last byte", 0xFF, 1, {}, 0},
		ConfigCase{"command takes its writable bits", 0x04, 2, 0xFFFF, 0x0547},
		ConfigCase{"status takes nothing", 0x06, 2, 0xFFFF, 0},
		ConfigCase{"IDs take nothing", 0x00, 4, 0, 0x29168086},
		ConfigCase{"class takes nothing", 0x08, 4, 0, 0x06010002},
		ConfigCase{"header type takes nothing", 0x0E, 1, 0x80, 0},
		ConfigCase{"interrupt line takes a byte", 0x3C, 1, 0x0B, 0x0B},
		ConfigCase{"interrupt pin takes nothing", 0x3D, 1, 0x01, 0},
		ConfigCase{"the ROM BAR takes nothing", 0x30, 4, 0xFFFFF800, 0},
		ConfigCase{"a BAR without a size takes nothing", 0x18, 4, 0xFFFFFFFF, 0},
		ConfigCase{"a register nobody owns takes nothing", 0x40, 4, 0xFFFFFFFF, 0},
		ConfigCase{"GPIOBASE takes no write", gpiobase, 4, 0xC001, 1}),
	testing_support::ByName());

// Accesses reach the function in naturally aligned pieces, as a PCI bus
// carries them, and the pieces' answers are put together in order.
TEST_F(VfioUser, ConfigAccessesReachTheFunctionInNaturallyAlignedPieces)
{
	negotiate();
	device.gpiobase_value = 0xC041;
	VfioUserMessage r = ok_call(cmd::region_read, access(config_region, 0x47, 7));
	EXPECT_EQ(Bytes(r.payload.begin() + 16, r.payload.end()), (Bytes{0, 0x41, 0xC0, 0, 0, 0, 0}));
	using Ask = Device::Ask;
	EXPECT_THAT(device.config_asks, ::testing::ElementsAre(Ask{0x47, 1}, Ask{0x48, 4}, Ask{0x4C, 2}));

	device.config_asks.clear();
	ok_call(cmd::region_write, access(config_region, 0x0E, 7, Bytes(7, 0xFF)));
	EXPECT_THAT(device.config_asks, ::testing::ElementsAre(Ask{0x0E, 2}, Ask{0x10, 4}, Ask{0x14, 1}));
	EXPECT_EQ(cfg(0x10), 0xFFFFFFC1u);
	EXPECT_EQ(cfg(0x14), 0u) << "the byte of BAR1 written lies below its size";

	device.config_asks.clear();
	ok_call(cmd::region_read, access(config_region, 0, 256));
	ASSERT_EQ(device.config_asks.size(), 64u);
	for (std::size_t i = 0; i < 64; ++i)
		EXPECT_EQ(device.config_asks[i], (Ask{static_cast<std::uint32_t>(4 * i), 4}));
}

// --- BARs ---------------------------------------------------------------------------

struct BarCase {
	const char *name;
	int index;
	Bar bar;
	std::uint32_t sized;     // read after a write of all ones
	std::uint32_t written;   // then an address with stray low bits
	std::uint32_t read_back; // what it reads
	std::uint32_t placed;    // what the function is told
};

void PrintTo(const BarCase &c, std::ostream *os) { *os << c.name; }

class BarSizing : public VfioUser, public ::testing::WithParamInterface<BarCase> {
protected:
	void SetUp() override
	{
		std::array<Bar, 6> bars{};
		bars[static_cast<std::size_t>(GetParam().index)] = GetParam().bar;
		start(bars);
		negotiate();
	}
};

// Firmware writes all ones, reads the size back with the BAR's kind, and
// writes the address; only the address is a placement, and the flag bits
// and the bits below the size never take a write.
TEST_P(BarSizing, AllOnesReadBackTheSizeAndAnAddressPlacesTheBar)
{
	const BarCase &c = GetParam();
	const std::uint32_t reg = 0x10 + 4 * static_cast<std::uint32_t>(c.index);
	set_cfg(reg, 4, 0xFFFFFFFF);
	EXPECT_EQ(cfg(reg), c.sized);
	EXPECT_TRUE(device.placed.empty());
	set_cfg(reg, 4, c.written);
	EXPECT_EQ(cfg(reg), c.read_back);
	EXPECT_THAT(device.placed, ::testing::ElementsAre(std::pair{c.index, c.placed}));
	set_cfg(reg, 4, c.written);
	EXPECT_EQ(device.placed.size(), 2u) << "every write of an address is told, changed or not";
}

INSTANTIATE_TEST_SUITE_P(
	Kinds, BarSizing,
	::testing::Values(
		BarCase{"I/O 64 bytes", 0, {64, true}, 0xFFFFFFC1, 0xC043, 0xC041, 0xC040},
		BarCase{"I/O 4 bytes", 0, {4, true}, 0xFFFFFFFD, 0x1003, 0x1001, 0x1000},
		BarCase{"I/O 256 bytes in BAR5", 5, {256, true}, 0xFFFFFF01, 0xE0FF, 0xE001, 0xE000},
		BarCase{"memory 16 bytes", 0, {16, false}, 0xFFFFFFF0, 0xFEBF001F, 0xFEBF0010, 0xFEBF0010},
		BarCase{"memory 4 KiB in BAR3", 3, {4096, false}, 0xFFFFF000, 0xFEBF1234, 0xFEBF1000, 0xFEBF1000},
		BarCase{"memory 2 GiB", 0, {0x80000000u, false}, 0x80000000, 0xFFFFFFF0, 0x80000000, 0x80000000}),
	testing_support::ByName());

struct BadBarCase {
	const char *name;
	Bar bar;
};

void PrintTo(const BadBarCase &c, std::ostream *os) { *os << c.name; }

class BadBar : public ::testing::TestWithParam<BadBarCase> {};

// A BAR no PCI function could have is the caller's mistake, said at once;
// the socket is closed all the same.
TEST_P(BadBar, IsRefusedAndTheSocketClosed)
{
	VfioUserClient client;
	Device device;
	const int fd = client.server_end();
	EXPECT_THROW((void)Server(fd, bridge, std::array<Bar, 6>{GetParam().bar}, device), std::invalid_argument);
	EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BadBar,
			 ::testing::Values(BadBarCase{"I/O 48 bytes", {48, true}}, BadBarCase{"I/O 2 bytes", {2, true}},
					   BadBarCase{"memory 8 bytes", {8, false}},
					   BadBarCase{"memory 12 KiB", {0x3000, false}}),
			 testing_support::ByName());

// --- region accesses -----------------------------------------------------------------

struct AccessCase {
	const char *name;
	std::uint32_t region;
	std::uint32_t offset;
	int width;
	std::uint32_t value;
};

void PrintTo(const AccessCase &c, std::ostream *os) { *os << c.name; }

class BarAccess : public Negotiated<AccessCase> {};

// A write reaches the function as it came (BAR, offset, width, value), and
// a read of the same place hands back the function's answer.
TEST_P(BarAccess, ReachesTheFunctionWithItsOffsetWidthAndValue)
{
	const AccessCase &c = GetParam();
	write(c.region, c.offset, c.width, c.value);
	EXPECT_EQ(read(c.region, c.offset, c.width), c.value);
	const int bar = static_cast<int>(c.region);
	EXPECT_THAT(device.accesses, ::testing::ElementsAre(Device::Access{'w', bar, c.offset, c.width, c.value},
							    Device::Access{'r', bar, c.offset, c.width, c.value}));
}

INSTANTIATE_TEST_SUITE_P(Widths, BarAccess,
			 ::testing::Values(AccessCase{"I/O byte at 0", 0, 0x00, 1, 0xA5},
					   AccessCase{"I/O word at 2", 0, 0x02, 2, 0xBEEF},
					   AccessCase{"I/O dword at 0x0c", 0, 0x0C, 4, 0x80000001},
					   AccessCase{"I/O byte at the last port", 0, 0x3F, 1, 0x5A},
					   AccessCase{"I/O dword at the last four ports", 0, 0x3C, 4, 0xFFFFFFFF},
					   AccessCase{"I/O word at an odd port, as it came", 0, 0x01, 2, 0x1234},
					   AccessCase{"memory byte", 1, 0x800, 1, 0x7F},
					   AccessCase{"memory word", 1, 0xFFE, 2, 0x8001},
					   AccessCase{"memory dword at the end", 1, 0xFFC, 4, 0xDEADBEEF}),
			 testing_support::ByName());

// --- bad messages ----------------------------------------------------------------------

// What a bad message gets.
enum class Outcome { error_reply, nothing, dropped };

struct BadCase {
	const char *name;
	Bytes message; // sent after VERSION, unless before_version
	Outcome outcome;
	std::uint32_t error = 0; // the reply's errno
	bool before_version = false;
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

constexpr std::uint16_t bad_id = 0xB0D;

Bytes bad(std::uint16_t command, const Bytes &payload, std::uint32_t flags = 0)
{
	return vfio_user_message(command, payload, bad_id, flags);
}
// A header whose size field is size, whatever follows.
Bytes sized(std::uint32_t size, std::size_t sent)
{
	Bytes m = bad(cmd::region_write, Bytes(sent - 16, 0xEE));
	std::memcpy(&m[4], &size, 4);
	return m;
}
Bytes read_of(std::uint32_t region, std::uint64_t offset, std::uint32_t count)
{
	return bad(cmd::region_read, access(region, offset, count));
}
Bytes write_of(std::uint32_t region, std::uint64_t offset, std::uint32_t count, std::size_t data)
{
	return bad(cmd::region_write, access(region, offset, count, Bytes(data, 0x11)));
}
Bytes info_of(std::uint16_t command, std::uint32_t argsz, std::uint32_t index, std::size_t size)
{
	Bytes p = Fields().u32(argsz).u32(0).u32(index).u32(0).u64(0).u64(0).data;
	p.resize(size);
	return bad(command, p);
}

class BadMessage : public VfioUser, public ::testing::WithParamInterface<BadCase> {
protected:
	void SetUp() override
	{
		VfioUser::SetUp();
		if (!GetParam().before_version)
			negotiate();
	}
};

// A bad message gets an error reply with its ID, command and errno and no
// payload (or nothing, when it asked for no reply), reaches nothing of the
// function, and the next command is answered as ever; one that cannot be
// answered ends the connection.
TEST_P(BadMessage, IsRefusedWithoutReachingTheFunction)
{
	const BadCase &c = GetParam();
	client.send(c.message);
	const Status status = pump();
	std::vector<VfioUserMessage> replies = client.receive();
	EXPECT_TRUE(device.accesses.empty());
	EXPECT_TRUE(device.placed.empty());
	EXPECT_EQ(device.resets, 0);
	if (c.outcome == Outcome::dropped) {
		EXPECT_EQ(status, Status::protocol_error);
		EXPECT_TRUE(replies.empty());
		return;
	}
	ASSERT_EQ(status, Status::ok);
	if (c.outcome == Outcome::nothing) {
		EXPECT_TRUE(replies.empty());
	} else {
		ASSERT_EQ(replies.size(), 1u);
		std::uint16_t command;
		std::memcpy(&command, &c.message[2], 2);
		EXPECT_EQ(replies[0].id, bad_id);
		EXPECT_EQ(replies[0].command, command);
		EXPECT_EQ(replies[0].flags, vfio_user_reply | testing_support::vfio_user_error);
		EXPECT_EQ(replies[0].error, c.error) << std::strerror(static_cast<int>(replies[0].error));
		EXPECT_EQ(replies[0].size, 16u);
	}
	if (c.before_version)
		negotiate();
	EXPECT_EQ(read(0, 4, 4), 0u) << "the next command is answered";
}

constexpr std::uint32_t config = config_region;

INSTANTIATE_TEST_SUITE_P(
	Messages, BadMessage,
	::testing::Values(
		// The stream can no longer be split, or the message answered.
		BadCase{"a size under the header's", sized(8, 16), Outcome::dropped},
		BadCase{"a size of 0", sized(0, 16), Outcome::dropped},
		BadCase{"a reply from the client", bad(cmd::device_get_info, Bytes(16), vfio_user_reply),
			Outcome::dropped},
		BadCase{"a message of an unknown type", bad(cmd::device_get_info, Bytes(16), 0x2), Outcome::dropped},
		// Oversized: refused at its header, the rest skipped as it comes.
		BadCase{"a message past the largest", sized(Server::max_message + 1, Server::max_message + 1),
			Outcome::error_reply, E2BIG},
		// Commands this server does not serve.
		BadCase{"command 0", bad(0, {}), Outcome::error_reply, EOPNOTSUPP},
		BadCase{"command 14", bad(14, {}), Outcome::error_reply, EOPNOTSUPP},
		BadCase{"command 0xffff", bad(0xFFFF, Bytes(8)), Outcome::error_reply, EOPNOTSUPP},
		BadCase{"region I/O descriptors", bad(cmd::device_get_region_io_fds, Bytes(16)), Outcome::error_reply,
			EOPNOTSUPP},
		BadCase{"setting interrupts",
			bad(cmd::device_set_irqs, Fields().u32(20).u32(0x21).u32(0).u32(0).u32(1).data),
			Outcome::error_reply, EOPNOTSUPP},
		BadCase{"a DMA read from the client", bad(cmd::dma_read, Bytes(16)), Outcome::error_reply, EOPNOTSUPP},
		BadCase{"several writes in one", bad(cmd::region_write_multi, Bytes(32)), Outcome::error_reply,
			EOPNOTSUPP},
		BadCase{"a device feature", bad(cmd::device_feature, Bytes(8)), Outcome::error_reply, EOPNOTSUPP},
		BadCase{"migration data", bad(cmd::mig_data_read, Bytes(8)), Outcome::error_reply, EOPNOTSUPP},
		BadCase{"an unknown command with no reply asked", bad(99, {}, vfio_user_no_reply), Outcome::nothing},
		// Out of order.
		BadCase{"a command before VERSION",
			bad(cmd::device_get_info, Fields().u32(16).u32(0).u32(0).u32(0).data), Outcome::error_reply,
			EINVAL, true},
		BadCase{"a second VERSION", bad(cmd::version, Fields().u16(0).u16(0).data), Outcome::error_reply,
			EINVAL},
		// Sizes and fields of the fixed requests.
		BadCase{"DMA_MAP short", bad(cmd::dma_map, Bytes(31)), Outcome::error_reply, EINVAL},
		BadCase{"DMA_MAP long", bad(cmd::dma_map, Bytes(33)), Outcome::error_reply, EINVAL},
		BadCase{"DMA_UNMAP short", bad(cmd::dma_unmap, Bytes(16)), Outcome::error_reply, EINVAL},
		BadCase{"device info short", info_of(cmd::device_get_info, 16, 0, 12), Outcome::error_reply, EINVAL},
		BadCase{"device info long", info_of(cmd::device_get_info, 16, 0, 20), Outcome::error_reply, EINVAL},
		BadCase{"device info with argsz under its reply", info_of(cmd::device_get_info, 15, 0, 16),
			Outcome::error_reply, EINVAL},
		BadCase{"region info of region 9", info_of(cmd::device_get_region_info, 32, 9, 32),
			Outcome::error_reply, EINVAL},
		BadCase{"region info of region 0xffffffff", info_of(cmd::device_get_region_info, 32, 0xFFFFFFFF, 32),
			Outcome::error_reply, EINVAL},
		BadCase{"region info with argsz under its reply", info_of(cmd::device_get_region_info, 16, 0, 32),
			Outcome::error_reply, EINVAL},
		BadCase{"region info short", info_of(cmd::device_get_region_info, 32, 0, 24), Outcome::error_reply,
			EINVAL},
		BadCase{"interrupt info of type 5", info_of(cmd::device_get_irq_info, 16, 5, 16), Outcome::error_reply,
			EINVAL},
		BadCase{"interrupt info with argsz under its reply", info_of(cmd::device_get_irq_info, 8, 0, 16),
			Outcome::error_reply, EINVAL},
		BadCase{"interrupt info short", info_of(cmd::device_get_irq_info, 16, 0, 12), Outcome::error_reply,
			EINVAL},
		BadCase{"a reset with a payload", bad(cmd::device_reset, Bytes(4)), Outcome::error_reply, EINVAL},
		// Region accesses.
		BadCase{"a read of a BAR that is not there", read_of(2, 0, 4), Outcome::error_reply, EINVAL},
		BadCase{"a read of the ROM", read_of(6, 0, 4), Outcome::error_reply, EINVAL},
		BadCase{"a read of the VGA region", read_of(8, 0, 4), Outcome::error_reply, EINVAL},
		BadCase{"a read of region 9", read_of(9, 0, 4), Outcome::error_reply, EINVAL},
		BadCase{"a read at the BAR's end", read_of(0, 64, 1), Outcome::error_reply, EINVAL},
		BadCase{"a read across the BAR's end", read_of(0, 62, 4), Outcome::error_reply, EINVAL},
		BadCase{"a read whose end wraps past 2^64", read_of(0, ~0ull - 1, 4), Outcome::error_reply, EINVAL},
		BadCase{"a read past 4 GiB of a BAR", read_of(1, 1ull << 32, 4), Outcome::error_reply, EINVAL},
		BadCase{"a BAR read of 3 bytes", read_of(0, 0, 3), Outcome::error_reply, EINVAL},
		BadCase{"a BAR read of 8 bytes", read_of(0, 0, 8), Outcome::error_reply, EINVAL},
		BadCase{"a BAR read of nothing", read_of(0, 0, 0), Outcome::error_reply, EINVAL},
		BadCase{"a configuration read of nothing", read_of(config, 0, 0), Outcome::error_reply, EINVAL},
		BadCase{"a configuration read of 257 bytes", read_of(config, 0, 257), Outcome::error_reply, EINVAL},
		BadCase{"a configuration read across its end", read_of(config, 255, 2), Outcome::error_reply, EINVAL},
		BadCase{"a read request short", bad(cmd::region_read, Bytes(12)), Outcome::error_reply, EINVAL},
		BadCase{"a read request with data", bad(cmd::region_read, Fields().u64(0).u32(0).u32(4).u32(0).data),
			Outcome::error_reply, EINVAL},
		BadCase{"a write with less data than its count", write_of(0, 0, 4, 2), Outcome::error_reply, EINVAL},
		BadCase{"a write with more data than its count", write_of(0, 0, 2, 4), Outcome::error_reply, EINVAL},
		BadCase{"a BAR write of 3 bytes", write_of(0, 0, 3, 3), Outcome::error_reply, EINVAL},
		BadCase{"a BAR write across its end", write_of(0, 63, 2, 2), Outcome::error_reply, EINVAL},
		BadCase{"a configuration write across its end", write_of(config, 0xFE, 4, 4), Outcome::error_reply,
			EINVAL},
		BadCase{"a write of a BAR that is not there", write_of(4, 0, 1, 1), Outcome::error_reply, EINVAL},
		BadCase{"a write request short", bad(cmd::region_write, Bytes(8)), Outcome::error_reply, EINVAL}),
	testing_support::ByName());

// --- the stream -------------------------------------------------------------------------

// Wherever a message is cut, the first part is kept and nothing is
// answered until the rest has come; then it is answered once.
TEST_F(VfioUser, AMessageCutAnywhereIsAnsweredOnceWhenWhole)
{
	negotiate();
	const Bytes m = vfio_user_message(cmd::region_write, access(0, 8, 2, le(0x4321, 2)), 0x42);
	for (std::size_t cut = 1; cut < m.size(); ++cut) {
		device.accesses.clear();
		client.send(Bytes(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(cut)));
		ASSERT_EQ(pump(), Status::ok);
		EXPECT_TRUE(client.receive().empty()) << "cut at " << cut;
		EXPECT_TRUE(device.accesses.empty()) << "cut at " << cut;
		client.send(Bytes(m.begin() + static_cast<std::ptrdiff_t>(cut), m.end()));
		ASSERT_EQ(pump(), Status::ok);
		std::vector<VfioUserMessage> r = client.receive();
		ASSERT_EQ(r.size(), 1u) << "cut at " << cut;
		EXPECT_EQ(r[0].id, 0x42);
		EXPECT_THAT(device.accesses, ::testing::ElementsAre(Device::Access{'w', 0, 8, 2, 0x4321}));
	}
}

// Half a message and then silence: the server returns at once, every time
// it is called, and the client's going away afterwards is seen.
TEST_F(VfioUser, HalfAMessageThenSilenceCostsNoWait)
{
	negotiate();
	const Bytes m = vfio_user_message(cmd::device_get_info, Fields().u32(16).u32(0).u32(0).u32(0).data);
	client.send(Bytes(m.begin(), m.begin() + 10));
	EXPECT_EQ(server->on_readable(), Status::ok);
	EXPECT_EQ(server->on_readable(), Status::ok) << "nothing more to read: no wait for it";
	EXPECT_TRUE(client.receive().empty());
	client.close();
	EXPECT_EQ(server->on_readable(), Status::closed);
}

// Messages sent back to back are answered in their order; one that asks for
// no reply is done all the same, before the next.
TEST_F(VfioUser, MessagesBackToBackAreAnsweredInOrder)
{
	negotiate();
	Bytes stream = vfio_user_message(cmd::region_write, access(0, 0, 1, {0x01}), 1);
	const Bytes quiet = vfio_user_message(cmd::region_write, access(0, 0, 1, {0x02}), 2, vfio_user_no_reply);
	const Bytes last = vfio_user_message(cmd::region_read, access(0, 0, 1), 3);
	stream.insert(stream.end(), quiet.begin(), quiet.end());
	stream.insert(stream.end(), last.begin(), last.end());
	std::vector<VfioUserMessage> r = exchange(stream);
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].id, 1);
	EXPECT_EQ(r[1].id, 3);
	ASSERT_EQ(r[1].payload.size(), 17u);
	EXPECT_EQ(r[1].payload[16], 0x02) << "the quiet write came first";
}

// The bytes of a message that cannot be answered stay where they are: the
// server says so again, and answers nothing twice.
TEST_F(VfioUser, AConnectionGivenUpStaysGivenUp)
{
	negotiate();
	Bytes stream = vfio_user_message(cmd::region_write, access(0, 0, 1, {0x01}));
	const Bytes reply = vfio_user_message(cmd::device_get_info, Bytes(16), 2, vfio_user_reply);
	stream.insert(stream.end(), reply.begin(), reply.end());
	client.send(stream);
	EXPECT_EQ(server->on_readable(), Status::protocol_error);
	EXPECT_EQ(client.receive().size(), 1u);
	client.send(vfio_user_message(cmd::region_write, access(0, 0, 1, {0x02})));
	EXPECT_EQ(server->on_readable(), Status::protocol_error);
	EXPECT_TRUE(client.receive().empty());
	EXPECT_EQ(device.accesses.size(), 1u);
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

TEST_F(VfioUser, AClientThatGoesAwayIsClosed)
{
	negotiate();
	client.close();
	EXPECT_EQ(server->on_readable(), Status::closed);
}

// A client that sends and never reads its replies: they wait in the
// connection's queue, the server never waits for room, and once the queue
// is full it reads no more of the client's messages (they wait in the
// client's socket).  When the client reads at last, every reply comes, in
// order.
TEST_F(VfioUser, AClientThatTakesNoReplyStallsItselfAndGetsEveryReplyWhenItReads)
{
	negotiate();
	const int small = 4096;
	ASSERT_EQ(::setsockopt(server->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
	ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
	std::uint16_t sent = 0;
	Bytes unsent;
	for (int i = 0; i < 100000 && (server->events() & POLLIN); ++i) {
		if (unsent.empty())
			unsent = vfio_user_message(cmd::region_read, access(config_region, 0, 256), sent++);
		unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(client.send(unsent, false)));
		ASSERT_EQ(server->on_readable(), Status::ok);
	}
	ASSERT_FALSE(server->events() & POLLIN) << "the queue never filled";
	EXPECT_TRUE(server->events() & POLLOUT);
	const std::size_t reads = device.config_asks.size();
	EXPECT_EQ(server->on_readable(), Status::ok) << "no wait";
	EXPECT_EQ(device.config_asks.size(), reads) << "a message read while the queue is full";

	std::vector<VfioUserMessage> got;
	for (int i = 0; i < 100000 && got.size() < sent; ++i) {
		if (!unsent.empty())
			unsent.erase(unsent.begin(),
				     unsent.begin() + static_cast<std::ptrdiff_t>(client.send(unsent, false)));
		if (server->events() & POLLOUT)
			ASSERT_EQ(server->on_writable(), Status::ok);
		if (server->events() & POLLIN)
			ASSERT_EQ(server->on_readable(), Status::ok);
		std::vector<VfioUserMessage> r = client.receive();
		got.insert(got.end(), r.begin(), r.end());
	}
	ASSERT_EQ(got.size(), sent);
	for (std::uint16_t i = 0; i < sent; ++i) {
		EXPECT_EQ(got[i].id, i);
		EXPECT_EQ(got[i].payload.size(), 16u + 256) << i;
	}
	EXPECT_EQ(server->events(), POLLIN) << "nothing left to send";
}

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

constexpr std::uint64_t window = 0x10000;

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

// --- a client that goes and one that comes ---------------------------------------------

// What belonged to the client goes with it (its VERSION, its DMA windows, a
// message half sent); the device stays as it left it: the configuration
// header with its BAR where the firmware put it, the function's state, and
// no reset.
TEST_F(VfioUser, AClientThatComesBackFindsTheDeviceAsItLeftIt)
{
	negotiate();
	ok_call(cmd::dma_map, Fields().u32(32).u32(3).u64(0).u64(window).u64(window).data);
	set_cfg(0x10, 4, 0x0000C040);
	set_cfg(0x04, 2, 0x0001);
	write(0, 0x0C, 4, 0x12345678);
	client.send(Bytes{1, 0, 9, 0}); // the start of a header
	ASSERT_EQ(pump(), Status::ok);
	client.close();
	EXPECT_EQ(server->on_readable(), Status::closed);
	server->disconnect();
	EXPECT_FALSE(server->connected());
	EXPECT_EQ(server->events(), 0);

	client.renew();
	server->connect(client.server_end());
	EXPECT_EQ(call(cmd::device_get_info, Fields().u32(16).u32(0).u32(0).u32(0).data).error,
		  static_cast<std::uint32_t>(EINVAL))
		<< "a new client starts with VERSION";
	negotiate();
	EXPECT_EQ(cfg(0x10), 0x0000C041u);
	EXPECT_EQ(cfg(0x04, 2), 0x0001u);
	EXPECT_EQ(cfg(gpiobase), 0x0000C041u);
	EXPECT_EQ(read(0, 0x0C, 4), 0x12345678u);
	EXPECT_EQ(device.resets, 0);
	EXPECT_FALSE(call(cmd::dma_map, Fields().u32(32).u32(3).u64(0).u64(window).u64(window).data).failed())
		<< "the old client's window went with it";
}

// --- the listening socket ------------------------------------------------------------

class ListeningSocket : public ::testing::Test {
protected:
	std::filesystem::path dir;

	void SetUp() override
	{
		std::string t = (std::filesystem::temp_directory_path() / "vfio-user-test-XXXXXX").string();
		ASSERT_NE(::mkdtemp(t.data()), nullptr);
		dir = t;
	}
	void TearDown() override { std::filesystem::remove_all(dir); }

	static int connect_to(const std::filesystem::path &path)
	{
		const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
		if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
			::close(fd);
			return -1;
		}
		return fd;
	}
};

// The socket a server left behind is replaced, and a client that connects
// is accepted and served.
TEST_F(ListeningSocket, ReplacesAnOldSocketAndAcceptsAClient)
{
	const auto path = dir / "board.sock";
	const int old = vfio_user::listen_unix(path);
	ASSERT_GE(old, 0) << std::strerror(errno);
	::close(old);
	const int listening = vfio_user::listen_unix(path);
	ASSERT_GE(listening, 0) << std::strerror(errno);
	const int fd = connect_to(path);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	const int accepted = vfio_user::accept_client(listening);
	ASSERT_GE(accepted, 0) << std::strerror(errno);
	Device device;
	Server server(accepted, bridge, bridge_bars, device);
	const Bytes m = vfio_user_message(cmd::version, Fields().u16(0).u16(0).data);
	ASSERT_EQ(::write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
	EXPECT_EQ(server.on_readable(), Status::ok);
	std::uint8_t reply[64];
	EXPECT_EQ(::read(fd, reply, sizeof reply), 20);
	::close(fd);
	::close(listening);
}

// A socket that a server still listens on is left to it: the second server
// is refused with EADDRINUSE, and the first one's clients still reach it.
TEST_F(ListeningSocket, RefusesAPathAServerStillListensOn)
{
	const auto path = dir / "board.sock";
	const int first = vfio_user::listen_unix(path);
	ASSERT_GE(first, 0) << std::strerror(errno);
	errno = 0;
	EXPECT_EQ(vfio_user::listen_unix(path), -1);
	EXPECT_EQ(errno, EADDRINUSE) << std::strerror(errno);
	// The try left a connection in the first one's backlog; a client after
	// it is accepted all the same.
	const int probe = vfio_user::accept_client(first);
	EXPECT_GE(probe, 0);
	::close(probe);
	const int fd = connect_to(path);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	const int accepted = vfio_user::accept_client(first);
	EXPECT_GE(accepted, 0) << std::strerror(errno);
	for (int f : {fd, accepted, first})
		::close(f);
}

struct ModeCase {
	const char *name;
	mode_t umask;
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class SocketMode : public ListeningSocket, public ::testing::WithParamInterface<ModeCase> {};

// Only the owner may connect, whatever the umask of whoever started the
// server; the umask is as it was afterwards.
TEST_P(SocketMode, IsTheOwnersAloneWhateverTheUmask)
{
	const mode_t was = ::umask(GetParam().umask);
	const int fd = vfio_user::listen_unix(dir / "board.sock");
	const mode_t after = ::umask(was);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	struct stat st {};
	ASSERT_EQ(::stat((dir / "board.sock").c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0700u);
	EXPECT_EQ(after, GetParam().umask);
	::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Umasks, SocketMode,
			 ::testing::Values(ModeCase{"umask 000", 0}, ModeCase{"umask 022", 022},
					   ModeCase{"umask 077", 077}),
			 testing_support::ByName());

struct RefusedCase {
	const char *name;
	std::string file; // under the test's directory
	bool make_file;   // a regular file there first
	int error;
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class ListenRefused : public ListeningSocket, public ::testing::WithParamInterface<RefusedCase> {};

// What is not an old socket is left as it was, and the call says why it failed.
TEST_P(ListenRefused, LeavesThePathAloneAndSaysWhy)
{
	const RefusedCase &c = GetParam();
	const auto path = dir / c.file;
	if (c.make_file)
		std::ofstream(path) << "keep me\n";
	errno = 0;
	EXPECT_EQ(vfio_user::listen_unix(path), -1);
	EXPECT_EQ(errno, c.error) << std::strerror(errno);
	if (c.make_file) {
		std::ifstream in(path);
		std::string line;
		std::getline(in, line);
		EXPECT_EQ(line, "keep me");
	}
}

INSTANTIATE_TEST_SUITE_P(Paths, ListenRefused,
			 ::testing::Values(RefusedCase{"a regular file", "board.sock", true, EEXIST},
					   RefusedCase{"a path longer than a socket address takes",
						       std::string(120, 's'), false, ENAMETOOLONG},
					   RefusedCase{"a directory that is not there", "none/board.sock", false,
						       ENOENT}),
			 testing_support::ByName());

} // namespace
