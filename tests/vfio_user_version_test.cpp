// SPDX-License-Identifier: MIT OR GPL-2.0
// The vfio-user server against a client on a socket pair: the start-up
// sequence a virtual machine monitor sends, in its order, and what follows it
// (the firmware placing BAR0, the machine's reset), and the rules of VERSION,
// which gates every other command.
#include "support/case_names.h"
#include "support/vfio_user_fixture.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <cstdint>

namespace {

namespace cmd = testing_support::vfio_user_command;
using testing_support::access;
using testing_support::Bytes;
using testing_support::client_capabilities;
using testing_support::config_region;
using testing_support::Fields;
using testing_support::gpiobase;
using testing_support::VfioUser;
using testing_support::VfioUserMessage;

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

} // namespace
