// SPDX-License-Identifier: MIT OR GPL-2.0
#include "hex.h"

#include <algorithm>
#include <cctype>

namespace glentctl {

namespace {

// Turns typed hex into bytes and bytes back into text. parse_hex cuts each argument into tokens at
// separators and hands them to parse_token, which checks every character with digit before it
// appends anything. A bad token therefore adds no bytes, but those of earlier tokens stay in the
// output.
int digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	// The cast to unsigned char comes first because tolower is undefined for a negative char other
	// than EOF.
	c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

std::optional<HexError> parse_token(const std::string &token, Bytes &out)
{
	bool prefixed = token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
	std::string digits = prefixed ? token.substr(2) : token;
	for (std::size_t i = 0; i < digits.size(); ++i)
		if (digit(digits[i]) < 0) {
			// A character of several bytes (UTF-8: a lead byte, then
			// 10xxxxxx) is named whole, not by a byte of it.
			std::size_t n = 1;
			if (static_cast<unsigned char>(digits[i]) >= 0xC0)
				while (i + n < digits.size() &&
				       (static_cast<unsigned char>(digits[i + n]) & 0xC0) == 0x80)
					++n;
			return HexError{token, "not a hex digit: '" + digits.substr(i, n) + "'"};
		}
	if (prefixed) {
		if (digits.empty() || digits.size() > 2)
			return HexError{token, "a 0x token is one byte: one or two hex digits"};
		out.push_back(static_cast<std::uint8_t>(digits.size() == 1 ? digit(digits[0])
									   : digit(digits[0]) * 16 + digit(digits[1])));
		return std::nullopt;
	}
	if (digits.size() % 2 != 0)
		return HexError{token, "an odd number of hex digits: a byte is two digits (05) or one 0x token (0x5)"};
	for (std::size_t i = 0; i < digits.size(); i += 2)
		out.push_back(static_cast<std::uint8_t>(digit(digits[i]) * 16 + digit(digits[i + 1])));
	return std::nullopt;
}

bool separator(char c) { return c == ',' || std::isspace(static_cast<unsigned char>(c)); }

} // namespace

// Arguments that are empty or hold only separators succeed and append nothing.
std::optional<HexError> parse_hex(const std::vector<std::string> &args, Bytes &out)
{
	for (const std::string &arg : args) {
		std::size_t i = 0;
		while (i < arg.size()) {
			if (separator(arg[i])) {
				++i;
				continue;
			}
			std::size_t end = i;
			while (end < arg.size() && !separator(arg[end]))
				++end;
			if (auto err = parse_token(arg.substr(i, end - i), out))
				return err;
			i = end;
		}
	}
	return std::nullopt;
}

WithWords split_at_with(std::istream &words)
{
	WithWords out;
	// Only the first "with" splits; a later one is kept as a word of the answer.
	for (std::string w; words >> w;) {
		if (w == "with" && !out.with)
			out.with = true;
		else
			(out.with ? out.answer : out.command).push_back(w);
	}
	return out;
}

std::string to_hex(std::uint8_t byte)
{
	static const char digits[] = "0123456789abcdef";
	return {digits[byte >> 4], digits[byte & 15]};
}

std::string to_hex(const Bytes &bytes, std::size_t begin, std::size_t end)
{
	// Clamping lets the default end of SIZE_MAX mean the whole vector; a begin at or past the end
	// gives an empty string.
	end = std::min(end, bytes.size());
	std::string s;
	for (std::size_t i = begin; i < end; ++i) {
		if (i > begin)
			s += ' ';
		s += to_hex(bytes[i]);
	}
	return s;
}

} // namespace glentctl
