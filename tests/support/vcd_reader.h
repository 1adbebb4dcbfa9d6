// SPDX-License-Identifier: MIT OR GPL-2.0
// A VCD reader, for the trace a tool writes: its lines and their edges, and
// the two protocols decoded again from the edges alone, as a logic analyser
// decodes them (UART 8E1 at a given baud rate, I2C).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

struct Vcd {
	std::string timescale;
	std::string date;
	std::uint64_t end = 0;                                                    // the last timestamp
	std::map<std::string, std::string> ids;                                   // "uart.tx" -> id
	std::map<std::string, std::vector<std::pair<std::uint64_t, char>>> edges; // id -> (time, level)

	// The level of a line (by name) at time t: '0', '1' or 'z'.
	char at(const std::string &name, std::uint64_t t) const
	{
		char level = 'x';
		for (const auto &[when, v] : edges.at(ids.at(name)))
			if (when <= t)
				level = v;
		return level;
	}
	const std::vector<std::pair<std::uint64_t, char>> &of(const std::string &name) const
	{
		return edges.at(ids.at(name));
	}
};

// The declarations and value changes of a 1-bit-signal VCD; fails the test
// on anything it does not understand.
inline Vcd read_vcd(const std::string &path)
{
	Vcd vcd;
	std::ifstream in(path);
	EXPECT_TRUE(in) << path;
	std::vector<std::string> words;
	for (std::string w; in >> w;)
		words.push_back(w);
	std::vector<std::string> scopes;
	std::size_t i = 0;
	auto until_end = [&](std::vector<std::string> *into) {
		while (i < words.size() && words[i] != "$end")
			if (into)
				into->push_back(words[i++]);
			else
				++i;
		EXPECT_LT(i, words.size()) << "a section without $end";
		++i;
	};
	bool definitions = true;
	std::uint64_t now = 0, last_time = 0;
	while (i < words.size()) {
		const std::string w = words[i++];
		if (definitions) {
			std::vector<std::string> body;
			if (w == "$timescale") {
				until_end(&body);
				for (const std::string &b : body)
					vcd.timescale += b;
			} else if (w == "$scope") {
				until_end(&body);
				EXPECT_EQ(body.size(), 2u);
				scopes.push_back(body.back());
			} else if (w == "$upscope") {
				until_end(nullptr);
				scopes.pop_back();
			} else if (w == "$var") {
				until_end(&body);
				EXPECT_EQ(body.size(), 4u) << "$var type size id name";
				EXPECT_EQ(body[1], "1");
				vcd.ids[scopes.back() + "." + body[3]] = body[2];
				vcd.edges[body[2]];
			} else if (w == "$enddefinitions") {
				until_end(nullptr);
				definitions = false;
			} else if (w == "$date") {
				until_end(&body);
				for (const std::string &b : body)
					vcd.date += (vcd.date.empty() ? "" : " ") + b;
			} else if (w == "$version" || w == "$comment") {
				until_end(nullptr);
			} else {
				ADD_FAILURE() << "unexpected in the header: " << w;
			}
			continue;
		}
		if (w == "$dumpvars" || w == "$end")
			continue;
		if (w[0] == '#') {
			now = std::stoull(w.substr(1));
			EXPECT_GE(now, last_time) << "time goes back";
			last_time = vcd.end = now;
			continue;
		}
		std::string id = w.substr(1);
		EXPECT_TRUE(vcd.edges.count(id)) << "a change of an undeclared signal: " << w;
		EXPECT_TRUE(w[0] == '0' || w[0] == '1' || w[0] == 'z' || w[0] == 'x') << w;
		vcd.edges[id].push_back({now, w[0]});
	}
	EXPECT_FALSE(definitions) << "no $enddefinitions";
	return vcd;
}

struct UartChar {
	std::uint64_t start;
	std::uint8_t value;
};

// Characters on an asynchronous line, 8 data bits, even parity, 1 stop bit,
// sampled in the middle of each bit as a receiver does.
inline std::vector<UartChar> uart_chars(const Vcd &vcd, const std::string &line, double baud)
{
	const double bit = 1e9 / baud;
	std::vector<UartChar> out;
	const auto &e = vcd.of(line);
	std::uint64_t resume = 0;
	for (std::size_t k = 0; k < e.size(); ++k) {
		if (e[k].second != '0' || e[k].first < resume || (k > 0 && e[k - 1].second != '1'))
			continue;
		const std::uint64_t start = e[k].first;
		auto sample = [&](int n) { return vcd.at(line, start + static_cast<std::uint64_t>((n + 0.5) * bit)); };
		EXPECT_EQ(sample(0), '0') << line << ": a start bit too short at " << start;
		std::uint8_t value = 0;
		int ones = 0;
		for (int d = 0; d < 8; ++d)
			if (sample(1 + d) == '1') {
				value |= static_cast<std::uint8_t>(1u << d);
				++ones;
			}
		EXPECT_EQ((ones + (sample(9) == '1')) % 2, 0) << line << ": parity of 0x" << std::hex << int(value);
		EXPECT_EQ(sample(10), '1') << line << ": no stop bit after 0x" << std::hex << int(value);
		out.push_back({start, value});
		resume = start + static_cast<std::uint64_t>(10.5 * bit);
	}
	return out;
}

inline Bytes decode_uart(const Vcd &vcd, const std::string &line, double baud)
{
	Bytes b;
	for (const UartChar &c : uart_chars(vcd, line, baud))
		b.push_back(c.value);
	return b;
}

// The I2C traffic as "S", "W71+", "R71+", "A5+", "44-", "P": START and STOP
// are SDA edges while SCL is high; bits are sampled at SCL's rising edges.
inline std::vector<std::string> decode_i2c(const Vcd &vcd)
{
	std::vector<std::pair<std::uint64_t, std::pair<char, char>>> events; // time, (line, level)
	for (const auto &[t, v] : vcd.of("i2c.scl"))
		events.push_back({t, {'c', v}});
	for (const auto &[t, v] : vcd.of("i2c.sda"))
		events.push_back({t, {'d', v}});
	std::stable_sort(events.begin(), events.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
	std::vector<std::string> out;
	bool scl = true, sda = true, in_frame = false, first = false;
	int bits = 0;
	unsigned shift = 0;
	for (const auto &[t, ev] : events) {
		bool level = ev.second != '0'; // released lines are pulled up
		if (ev.first == 'd') {
			if (scl && sda && !level) {
				out.push_back("S");
				in_frame = first = true;
				bits = 0;
				shift = 0;
			} else if (scl && !sda && level) {
				out.push_back("P");
				in_frame = false;
			}
			sda = level;
			continue;
		}
		if (!scl && level && in_frame) {
			if (bits < 8) {
				shift = shift << 1 | sda;
				++bits;
			} else {
				char s[8];
				if (first)
					std::snprintf(s, sizeof s, "%c%02X%c", shift & 1 ? 'R' : 'W', shift >> 1,
						      sda ? '-' : '+');
				else
					std::snprintf(s, sizeof s, "%02X%c", shift, sda ? '-' : '+');
				out.push_back(s);
				first = false;
				bits = 0;
				shift = 0;
			}
		}
		scl = level;
	}
	return out;
}

} // namespace testing_support
