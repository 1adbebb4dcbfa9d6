// SPDX-License-Identifier: MIT OR GPL-2.0
// The module loaded into the simulated host, on a simulated board.
#pragma once

#include "device.h"

#include "sim/host/host.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glentctl {

// A script's "answer COMMAND with ANSWER": what the controller answers that
// command with (on the I2C board: what the reads after its write give).
struct Answer {
	Bytes command, answer;
	std::string where; // "FILE:LINE"
};

struct SimSettings {
	const sim::BoardInfo *board = &sim::no_board();
	std::optional<Bytes> respond;            // the controller's answer: a frame, or the 4 I2C bytes
	std::vector<Answer> answers;             // per command; a command not named gets respond, else the model's own
	std::optional<sim::FaultChoice> fault;   // a row of the board's fault table
	bool held_open = false;                  // another opener holds the device
	std::optional<std::uint64_t> timeout_ns; // --timeout: a signal for each call at its deadline
};

class SimDevice : public Device {
public:
	explicit SimDevice(const SimSettings &settings);
	~SimDevice() override;

	// Builds the board and loads the module; the load's own outcome.
	// Fails with ENOENT when the module object cannot be loaded (see
	// load_error()).
	Outcome start();
	const std::string &load_error() const { return load_error_; }

	std::string path() const override { return "/dev/glent"; }
	const sim::BoardInfo *board() const override { return settings_.board; }
	Outcome open() override;
	Outcome write(const Bytes &bytes) override;
	Outcome read(std::size_t len) override;
	void close() override;
	// Lets virtual time pass, as a program between two calls.
	void pause(std::uint64_t ns) override;
	// After the last call: the module's work item, if one is pending or under
	// way, runs to its end, as it would on a board left alone.
	void finish();

	sim::Host &host() { return host_; }
	// What the user side did, each call with its start, end and result: for
	// the timeline.
	struct Call {
		std::uint64_t start, end;
		std::string name;   // "open", "write", "read", "close", "pause"
		std::string what;   // "open", "write 01 a5", "read 260"
		std::string result; // "0", "6 bytes", "EPERM"
	};
	const std::vector<Call> &calls() const { return calls_; }

	// The characters on the board's serial wires, each from its start bit.
	struct SerialChar {
		std::uint64_t start, end;
		std::string wire; // "tx": module to controller, "rx": back
		std::uint8_t value;
	};
	std::vector<SerialChar> serial_characters() const;
	// The trace's scopes that those wires are in.
	std::vector<std::string> serial_scopes() const;

private:
	// One call, timed on the virtual clock; timed: one of glentctl's own, which
	// --timeout limits (not the load, another program's open or a pause).
	template <typename F> Outcome run(const std::string &name, const std::string &what, F call, bool timed = true);

	SimSettings settings_;
	sim::Host host_;
	std::unique_ptr<sim::Board> board_; // null: neither board flag
	int fd_ = -1;
	int holder_fd_ = -1;
	std::string load_error_;
	std::vector<Call> calls_;
};

} // namespace glentctl
