// SPDX-License-Identifier: MIT OR GPL-2.0
// The vfio-user server against a client on a socket pair: the
// configuration header, which reads as the identity gives it and takes a
// write only in its writable bits, in naturally aligned pieces; its BARs,
// sized and placed as firmware does it; and region accesses of every width,
// which reach the function as they came.
#include "support/case_names.h"
#include "support/vfio_user_fixture.h"

#include <gmock/gmock.h>

#include <fcntl.h>

#include <array>
#include <cstdint>

namespace {

namespace cmd = testing_support::vfio_user_command;
using testing_support::access;
using testing_support::bridge;
using testing_support::Bytes;
using testing_support::config_region;
using testing_support::gpiobase;
using testing_support::Negotiated;
using testing_support::RecordingFunction;
using testing_support::VfioUser;
using testing_support::VfioUserClient;
using testing_support::VfioUserMessage;
using vfio_user::Bar;
using vfio_user::Server;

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
	using Ask = RecordingFunction::Ask;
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
	RecordingFunction device;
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
	EXPECT_THAT(device.accesses,
		    ::testing::ElementsAre(RecordingFunction::Access{'w', bar, c.offset, c.width, c.value},
					   RecordingFunction::Access{'r', bar, c.offset, c.width, c.value}));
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

} // namespace
