// SPDX-License-Identifier: MIT OR GPL-2.0
// The two simulated boards with the module loaded and the device open, as the
// benchmarks and the figures drive them: one operation at a time, with the
// cost of each read off the virtual clock and the port bus.
#pragma once

#include "sim/boards/pelna/pelna_board.h"
#include "sim/boards/sm/sm_board.h"
#include "sim/host/host.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

// What the host keeps while an operation runs.
enum class Records {
	none,  // no port log, no list of waits, no trace
	host,  // port log and waits, as tests and tools have them; no trace
	trace, // the above and the line trace with its notes
};

inline const char *records_name(Records r)
{
	switch (r) {
	case Records::none: return "quiet";
	case Records::host: return "records";
	case Records::trace: return "trace";
	}
	return "?";
}

inline void set_records(sim::Host &host, Records r)
{
	host.ports.recording = r != Records::none;
	host.recording_waits = r != Records::none;
	host.trace.enabled = r == Records::trace;
}

// What an operation cost, from counters that run whatever is recorded.
struct Cost {
	sim::Nanos elapsed = 0;
	sim::Nanos busy = 0;
	sim::Nanos slept = 0;
	std::uint64_t reads = 0;
	std::uint64_t writes = 0;

	sim::Nanos waited() const { return busy + slept; }
	std::uint64_t accesses() const { return reads + writes; }
};

class Meter {
public:
	explicit Meter(sim::Host &host)
	    : host_(host), t_(host.clock.now()), busy_(host.clock.busy_total()), slept_(host.clock.sleep_total()),
	      reads_(host.ports.reads()), writes_(host.ports.writes())
	{}
	Cost cost() const
	{
		return {host_.clock.now() - t_, host_.clock.busy_total() - busy_, host_.clock.sleep_total() - slept_,
			host_.ports.reads() - reads_, host_.ports.writes() - writes_};
	}

private:
	sim::Host &host_;
	sim::Nanos t_, busy_, slept_;
	std::uint64_t reads_, writes_;
};

// Forgets what the host recorded, so that a long run keeps its memory flat.
inline void clear_host_records(sim::Host &host)
{
	host.ports.clear_log();
	host.clear_waits();
	host.log.clear();
	if (host.trace.enabled)
		host.trace.clear();
}

// A frame of len bytes (4 to 259) with distinct header, data and trailer.
inline Bytes test_frame(std::size_t len)
{
	Bytes data(len - 4);
	for (std::size_t i = 0; i < data.size(); ++i)
		data[i] = static_cast<std::uint8_t>(i * 37 + 11);
	return sim::SccPeer::frame(0xA5, 0x01, data, 0x5A);
}

inline Bytes pattern(std::size_t n)
{
	Bytes b(n);
	for (std::size_t i = 0; i < n; ++i)
		b[i] = static_cast<std::uint8_t>(i * 37 + (i >> 3));
	return b;
}

inline void require(bool ok, const std::string &what)
{
	if (!ok)
		throw std::runtime_error(what);
}

// The UART board after load and open: the controller has just been reset
// and the direction line is low, as every exchange after an open finds it.
class UartRig {
public:
	explicit UartRig(Records r, const sim::PelnaBoardOptions &options = {})
	{
		set_records(host, r);
		board.emplace(host, options);
		require(host.load() == 0, "load on the UART board: " + host.loader.error());
		fd = host.open();
		require(fd >= 0, "open on the UART board");
		host.settle(fd);
		clear_host_records(host);
	}
	~UartRig()
	{
		if (fd >= 0)
			host.close(fd);
	}

	// The controller answers command with frame from now on.  by_length:
	// it knows the command is complete as soon as its bytes are in.
	void answer(const Bytes &command, const Bytes &frame, bool by_length = false)
	{
		board->peer().clear_scripts();
		board->peer().script(command, frame, by_length);
		set_command(command);
	}
	void silent(const Bytes &command)
	{
		board->peer().fault = {sim::SccPeer::Fault::silent};
		set_command(command);
	}

	// One write on the device: the whole exchange.  0, or -1 when a frame
	// byte never came.
	glent_ssize_t exchange() { return host.write(fd, command_, command_len_); }
	// Forgets what the host and the controller recorded.
	void forget()
	{
		clear_host_records(host);
		if (board->has_controller())
			board->controller().clear_records();
	}

	sim::Host host;
	std::optional<sim::PelnaBoard> board;
	int fd = -1;

private:
	void set_command(const Bytes &command)
	{
		command_ = host.user.alloc(command);
		command_len_ = command.size();
	}
	sim::UserBuffer command_;
	std::size_t command_len_ = 0;
};

// The I2C board after load and open.
class I2cRig {
public:
	explicit I2cRig(Records r)
	{
		sim::SmBoardOptions options;
		options.trace = r == Records::trace;
		set_records(host, r);
		board.emplace(host, options);
		require(host.load() == 0, "load on the I2C board: " + host.loader.error());
		fd = host.open();
		require(fd >= 0, "open on the I2C board");
		answer_ = host.user.alloc(4);
		board->controller().set_answer({0x12, 0x34, 0x56, 0x78});
		clear();
	}
	~I2cRig()
	{
		if (fd >= 0)
			host.close(fd);
	}

	void set_command(std::size_t n)
	{
		command_ = host.user.alloc(pattern(n));
		command_len_ = n;
	}
	// One write on the device: one I2C write transaction.
	glent_ssize_t write() { return host.write(fd, command_, command_len_); }
	// One read on the device: one 4-byte I2C read transaction.
	glent_ssize_t read() { return host.read(fd, answer_); }

	// Forgets the host's and the board's records.
	void clear()
	{
		clear_host_records(host);
		board->clear_records();
	}

	sim::Host host;
	std::optional<sim::SmBoard> board;
	int fd = -1;

private:
	sim::UserBuffer command_;
	std::size_t command_len_ = 0;
	sim::UserBuffer answer_;
};

} // namespace bench
