// SPDX-License-Identifier: MIT OR GPL-2.0
// A run of glentctl's steps on one open device: each call made, printed and
// judged (its errno, its script line's expectation, --timeout), the first
// failure's status and reason kept for the run's end, and with --count a
// summary of the rounds with each call's times.
#pragma once

#include "cli.h"
#include "device.h"
#include "output.h"

#include <cstdint>
#include <string>
#include <vector>

namespace glentctl {

class Session {
public:
	Session(const Options &o, Device &dev, bool simulated);

	// The whole run: the open, the rounds of --count, the close and the
	// summary; the first failure's status (130 after SIGINT).
	int run();

	// For the interactive mode: the open, one line's steps at a time, the
	// close; each the status of its first failure.
	int open();
	int run_line(const std::vector<Step> &steps);
	void close() { dev_.close(); }

	// Why the run ends with its status: the first failure's message, or
	// "done".
	const std::string &reason() const { return reason_; }

private:
	// The times of one call of the list over the rounds, for the summary.
	struct Times {
		std::string call; // "write 01 a5", "read 260"
		std::size_t count = 0;
		double min = 0, max = 0, sum = 0, squares = 0; // ms
	};

	int run_steps(const std::vector<Step> &steps);
	int run(Call call, const Step &step, const Expectation *expect, std::size_t index);
	int report(Operation op, const Step *step = nullptr, const Expectation *expect = nullptr);
	void time(std::size_t index, const std::string &call, const Outcome &r);
	int fail(int status, const std::string &message);
	void print_rounds(unsigned long rounds, unsigned long clean, bool interrupted);

	const Options &o_;
	Device &dev_;
	LogPlace log_;
	bool notices_;
	unsigned long round_ = 0; // the round running, from 1
	bool log_problem_said_ = false;
	int status_ = exit_ok;
	std::string reason_ = "done";
	std::vector<Times> times_; // by the call's place in the list
};

} // namespace glentctl
