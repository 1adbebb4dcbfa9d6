// SPDX-License-Identifier: MIT OR GPL-2.0
// The UART board with the module loaded on it, and what tests read off its
// capture: the accesses to the UART's ports, the module's waits, the bytes
// each end put on the line.
#pragma once

#include "module_fixture.h"
#include "reg_access.h"

#include "sim/boards/pelna/pelna_board.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The UART board's timings, worked out here on their own; the benchmarks'
// figures work them out again (bench/figures.cpp) on purpose, so that each
// checks the other: keep them apart.
//
// One character time at 9600 baud: 11 bits for 8E1, 10 for 8N1, each
// 104166 2/3 ns, rounded down over the character.
constexpr sim::Nanos char_8e1 = 1'145'833;
constexpr sim::Nanos char_8n1 = 1'041'666;
// A 16550 has an 8E1 character from the middle of its stop bit: 10.5 bits.
constexpr sim::Nanos ready_8e1 = 1'093'750;

constexpr std::uint16_t com2 = 0x2F8;
constexpr std::uint16_t com2_lsr = com2 + 5;

// What gpio_control costs on the 6300ESB block: six reads, and one write
// when the level must change (the lines are GPIO outputs by then).
constexpr int gpio_same = 6;
constexpr int gpio_change = 7;

// A stand-in for the UART at 0x2F8, on the port bus while it lives: its LSR
// reads the values given, one a read, the last for ever after; every other
// register reads `other`; writes go nowhere.
class UartStandIn : public sim::PortDevice {
public:
	UartStandIn(sim::Host &host, std::vector<std::uint8_t> lsr, std::uint8_t other = 0x00)
	    : host_(host), lsr_(std::move(lsr)), other_(other)
	{
		host_.ports.attach(this);
	}
	~UartStandIn() override { host_.ports.detach(this); }
	UartStandIn(const UartStandIn &) = delete;
	UartStandIn &operator=(const UartStandIn &) = delete;

	bool claims(std::uint16_t port, int width) const override
	{
		return width == 1 && port >= com2 && port < com2 + 8;
	}
	std::uint32_t read(std::uint16_t port, int) override
	{
		if (port != com2_lsr)
			return other_;
		return lsr_[std::min(next_++, lsr_.size() - 1)];
	}
	void write(std::uint16_t, int, std::uint32_t) override {}

private:
	sim::Host &host_;
	std::vector<std::uint8_t> lsr_;
	std::uint8_t other_;
	std::size_t next_ = 0;
};

class PelnaBoardTest : public HostTest {
protected:
	std::optional<sim::PelnaBoard> board;

	void make_board(const sim::PelnaBoardOptions &options = {}) { board.emplace(host, options); }
	sim::SccPeer &peer() { return board->peer(); }
	sim::SerialController &controller() { return board->controller(); }

	// Loads the module: the bring-up sets the UART up and resets the
	// controller.  The captures are cleared afterwards.
	void load()
	{
		ASSERT_EQ(host.load(), 0) << host.loader.error();
		clear_captures();
	}

	// Opens the device and lets the open's bring-up run (the UART set up, the
	// controller reset), which the file's first call does; then clears the
	// captures, so that a test starts after it.
	int open()
	{
		int fd = host.open();
		EXPECT_GE(fd, 0);
		host.settle(fd);
		clear_captures();
		return fd;
	}

	void clear_captures()
	{
		host.ports.clear_log();
		host.clear_waits();
		host.log.clear();
	}

	// The port accesses to the UART at base, in order.
	std::vector<RegAccess> uart_accesses(std::uint16_t base = com2) const
	{
		std::vector<RegAccess> out;
		for (const sim::PortAccess &a : host.ports.log())
			if (a.port >= base && a.port < base + 8)
				out.push_back({a.dir, a.port - base, a.value});
		return out;
	}

	// Accesses to anything but the UART at 0x2F8.
	std::size_t other_accesses() const
	{
		std::size_t n = 0;
		for (const sim::PortAccess &a : host.ports.log())
			n += a.port < com2 || a.port >= com2 + 8;
		return n;
	}

	// The bytes the module wrote to THR, and the times it wrote them.
	std::vector<std::uint8_t> thr_bytes() const
	{
		std::vector<std::uint8_t> out;
		for (const sim::PortAccess &a : host.ports.log())
			if (a.port == com2 && a.dir == sim::Dir::out)
				out.push_back(static_cast<std::uint8_t>(a.value));
		return out;
	}
	std::vector<sim::Nanos> thr_times() const
	{
		std::vector<sim::Nanos> out;
		for (const sim::PortAccess &a : host.ports.log())
			if (a.port == com2 && a.dir == sim::Dir::out)
				out.push_back(a.time);
		return out;
	}

	std::size_t rbr_reads() const
	{
		std::size_t n = 0;
		for (const sim::PortAccess &a : host.ports.log())
			n += a.port == com2 && a.dir == sim::Dir::in;
		return n;
	}

	// The module's waits, in microseconds, busy and asleep.
	std::vector<std::uint64_t> waits_us(sim::WaitKind kind) const
	{
		std::vector<std::uint64_t> out;
		for (const sim::Wait &w : host.waits())
			if (w.kind == kind)
				out.push_back(w.length / 1000);
		return out;
	}

	// Bytes that started against the direction line from t on.
	std::vector<sim::SerialController::Violation> violations_since(sim::Nanos t) const
	{
		std::vector<sim::SerialController::Violation> out;
		for (const auto &v : board->controller().violations())
			if (v.time >= t)
				out.push_back(v);
		return out;
	}

	std::size_t log_count(const std::string &line) const { return host.log.count(line); }

	static std::vector<std::uint8_t> bytes_of(const std::vector<sim::SccPeer::Sent> &sent, std::size_t from = 0)
	{
		std::vector<std::uint8_t> out;
		for (std::size_t i = from; i < sent.size(); ++i)
			out.push_back(sent[i].byte);
		return out;
	}
};

inline const std::string timeout_line = "Didn't receive any data from UART1 i: 0\n";
inline const std::string write_failed = "<2>Glent Write Failed\n";
inline std::string discarded_line(int n)
{
	return "<4>glent: discarded " + std::to_string(n) + " stale byte" + (n == 1 ? "" : "s") + " from UART1\n";
}

} // namespace testing_support
