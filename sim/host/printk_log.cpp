// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/host/printk_log.h"

#include <cctype>
#include <cstdio>

namespace sim {

// Thins out rate-limited lines and keeps the printed ones with the level read from their prefix.
// The limiter has its own window and counters and takes no lock. The log's methods hold one mutex
// while they touch the line list, and the lists they return are copies, so a result stays valid
// while other threads add.
bool RateLimit::allow(Nanos t, int *suppressed)
{
	*suppressed = 0;
	if (!begin_)
		begin_ = t;
	// A new interval from the first line after the last one is over.
	if (t > *begin_ + interval) {
		*suppressed = missed_;
		// After 13 lines at 0 s with the defaults, missed_ is 3: a line just after 5 s reports
		// that 3, while one at exactly 5 s is still dropped.
		missed_ = 0;
		begin_ = t;
		printed_ = 0;
	}
	if (printed_ < burst) {
		++printed_;
		return true;
	}
	++missed_;
	return false;
}

void PrintkLog::add(Nanos time, std::string raw)
{
	LogLine line{time, LogLine::default_level, raw, raw};
	// Only a single digit counts: "<12>x" keeps default_level and its full text.
	if (raw.size() >= 3 && raw[0] == '<' && std::isdigit(static_cast<unsigned char>(raw[1])) && raw[2] == '>') {
		line.level = raw[1] - '0';
		line.text = raw.substr(3);
	}
	if (echo)
		std::fprintf(stderr, "[%10.6f] %s%s", static_cast<double>(time) / 1e9, raw.c_str(),
			     raw.empty() || raw.back() != '\n' ? "\n" : "");
	std::lock_guard<std::mutex> hold(mutex_);
	lines_.push_back(std::move(line));
}

std::vector<LogLine> PrintkLog::lines() const
{
	std::lock_guard<std::mutex> hold(mutex_);
	return lines_;
}

std::vector<std::string> PrintkLog::raw_lines() const
{
	std::lock_guard<std::mutex> hold(mutex_);
	std::vector<std::string> out;
	for (const LogLine &l : lines_)
		out.push_back(l.raw);
	return out;
}

std::size_t PrintkLog::size() const
{
	std::lock_guard<std::mutex> hold(mutex_);
	return lines_.size();
}

std::size_t PrintkLog::count(const std::string &s) const
{
	std::lock_guard<std::mutex> hold(mutex_);
	std::size_t n = 0;
	for (const LogLine &l : lines_)
		n += l.raw == s;
	return n;
}

void PrintkLog::clear()
{
	std::lock_guard<std::mutex> hold(mutex_);
	lines_.clear();
}

} // namespace sim
