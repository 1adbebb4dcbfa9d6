// SPDX-License-Identifier: MIT OR GPL-2.0
// The kernel log of the simulated host: every printk, verbatim, with the
// level that its leading "<N>" gives.
#pragma once

#include "sim/host/clock.h"

#include <mutex>
#include <optional>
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

// The kernel's printk_ratelimited() on the virtual clock: from the first
// line on, at most burst lines in each interval; the others are dropped and
// counted, and the first line after the interval is over reports their
// number, in the kernel's own words, before it goes out.  A kernel's
// defaults: 10 lines in 5 s.
class RateLimit {
public:
	Nanos interval = ms(5000);
	int burst = 10;

	// Whether a line at time t may go out; *suppressed is set to the lines
	// dropped before it, to be reported first (0: none).
	bool allow(Nanos t, int *suppressed);

private:
	std::optional<Nanos> begin_;
	int printed_ = 0;
	int missed_ = 0;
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
