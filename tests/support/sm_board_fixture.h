// SPDX-License-Identifier: MIT OR GPL-2.0
// The I2C board with the module loaded on it, and the exact cost of every
// step of the bit-banged link on the virtual clock.
#pragma once

#include "module_fixture.h"

#include "glent/bitbang_i2c.h"
#include "sim/boards/sm/sm_board.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace testing_support {

// What a step of the link costs: port accesses and microseconds of waits.
struct Cost {
	int accesses;
	int wait_us;

	constexpr Cost operator+(Cost o) const { return {accesses + o.accesses, wait_us + o.wait_us}; }
	constexpr Cost operator-(Cost o) const { return {accesses - o.accesses, wait_us - o.wait_us}; }
	constexpr Cost operator*(int n) const { return {accesses * n, wait_us * n}; }
	sim::Nanos time(sim::Nanos access_cost) const
	{
		return sim::us(static_cast<std::uint64_t>(wait_us)) + static_cast<sim::Nanos>(accesses) * access_cost;
	}
};

// The I2C timing rules, worked out here on their own; the benchmarks' figures
// work out the same rules again (bench/figures.cpp, rule_count and rule_us)
// on purpose, so that each checks the other: keep them apart.
namespace cost {
// The single-group GPIO operations: gpio_controlz, gpio_directionz, gpio_read_writez.
constexpr Cost level{6, 100}; // a level change and its settling wait
constexpr Cost turn{4, 0};    // SDA to output or input
constexpr Cost sample{5, 0};
constexpr Cost bus_check{3, 0}; // SDA released and high before START: three reads

constexpr Cost start = bus_check + turn + level * 4;
constexpr Cost stop = turn + level * 4 + turn;
constexpr Cost bit_out = level * 4;
constexpr Cost bit_in = turn + level + sample + level;
constexpr Cost byte_out = turn + bit_out * 8;
constexpr Cost byte_in = turn + bit_in * 8;
constexpr Cost ack_in = turn + bit_in;
constexpr Cost ack_out = turn + bit_out;

constexpr Cost write(int n) { return start + byte_out + ack_in + (byte_out + ack_in) * n + stop; }
constexpr Cost read = start + byte_out + ack_in + byte_in * 4 + ack_out * 4 + stop;
} // namespace cost

using glent::bitbang_i2c_read;
using glent::bitbang_i2c_write;

class SmBoardTest : public HostTest {
protected:
	std::optional<sim::SmBoard> board;
	sim::Nanos t0 = 0;

	void make_board(const sim::SmBoardOptions &options = {}) { board.emplace(host, options); }

	void load() { ASSERT_EQ(host.load(), 0) << host.loader.error(); }

	void boot(const sim::SmBoardOptions &options = {})
	{
		make_board(options);
		load();
		begin();
	}

	// Measures from here: the port log, the waits, the kernel log and the
	// models' records start empty.
	void begin()
	{
		host.ports.clear_log();
		host.clear_waits();
		host.log.clear();
		if (board)
			board->clear_records();
		t0 = host.clock.now();
	}

	sim::Nanos elapsed() const { return host.clock.now() - t0; }

	sim::Nanos waited() const
	{
		sim::Nanos sum = 0;
		for (const sim::Wait &w : host.waits())
			sum += w.length;
		return sum;
	}

	int i2c_write(const Bytes &bytes)
	{
		std::vector<char> cmd(bytes.begin(), bytes.end());
		return MODULE_FN(bitbang_i2c_write)(cmd.data(), static_cast<int>(cmd.size()));
	}

	int i2c_read(glent::uchar *rx) { return MODULE_FN(bitbang_i2c_read)(rx); }

	sim::I2cBus &bus() { return board->bus(); }
	sim::I2cDecoder &decoder() { return board->decoder(); }
	sim::I2cController &controller() { return board->controller(); }

	// The master has let the bus go idle and nothing broke the bus timing.
	void expect_idle_and_in_time()
	{
		EXPECT_TRUE(board->scl().is_output() && board->scl().driven_level()) << "SCL not driven high";
		EXPECT_TRUE(board->sda().is_gpio() && board->sda().is_input()) << "SDA not an input";
		EXPECT_TRUE(bus().idle());
		for (const sim::I2cTimingViolation &v : board->analyser().violations())
			ADD_FAILURE() << v.rule << " at " << v.time << " ns: " << v.actual << " ns, at least "
				      << v.minimum;
	}
};

} // namespace testing_support
