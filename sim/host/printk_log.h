// SPDX-License-Identifier: MIT OR GPL-2.0
// The kernel log of the simulated host: every printk, verbatim, with the
// level that its leading "<N>" gives.
#pragma once

#include "sim/host/clock.h"

#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct LogLine {
	static constexpr int default_level = -1; // no "<N>": the kernel's default

	Nanos time;
	int level;
	std::string text; // as printed, the "<N>" prefix removed
	std::string raw;  // as printed, prefix included

	// "<2>Glent Read Failed\n" and the like: the line as the module wrote it.
	bool operator==(const std::string &s) const { return raw == s; }
};

class PrintkLog {
public:
	void add(Nanos time, std::string raw);
	std::vector<LogLine> lines() const;
	std::vector<std::string> raw_lines() const;
	std::size_t size() const;
	// Lines whose raw text is exactly s.
	std::size_t count(const std::string &s) const;
	void clear();
	// Echo every line to stderr as it comes (for tools and debugging).
	bool echo = false;

private:
	mutable std::mutex mutex_;
	std::vector<LogLine> lines_;
};

} // namespace sim
