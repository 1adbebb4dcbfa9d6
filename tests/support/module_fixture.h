// SPDX-License-Identifier: MIT OR GPL-2.0
// A simulated host with the module loaded into it, for tests.
#pragma once

#include "sim/host/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// The host, and checks that hold after every test: user memory's guard
// bytes intact, no PCI reference kept.
class HostTest : public ::testing::Test {
protected:
	sim::Host host;

	void TearDown() override
	{
		EXPECT_TRUE(host.user.guards_intact()) << "a copy wrote past a user buffer";
		EXPECT_EQ(host.pci.refs_held(), 0) << "a PCI reference was not given back";
	}

	// A symbol of the loaded module, typed after its declaration.
	template <typename T> T *module_symbol(const char *name)
	{
		void *p = host.loader.symbol(name);
		EXPECT_NE(p, nullptr) << name;
		return reinterpret_cast<T *>(p);
	}

	std::vector<std::string> log() const { return host.log.raw_lines(); }

	// The longest run of the module's waits with no rescheduling point
	// between them.
	sim::Nanos longest_wait_without_resched() const
	{
		const std::vector<sim::Nanos> &points = host.resched_points();
		sim::Nanos longest = 0, stretch = 0;
		std::size_t next = 0;
		for (const sim::Wait &w : host.waits()) {
			for (; next < points.size() && points[next] <= w.time; ++next)
				stretch = 0;
			stretch += w.length;
			longest = std::max(longest, stretch);
		}
		return longest;
	}
};

} // namespace testing_support

// The module's own function `fn`, called through the loaded object.
#define MODULE_FN(fn) (*module_symbol<decltype(fn)>(#fn))
