// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/models/fault_mode.h"

#include <charconv>

namespace sim {

namespace {

// The list is never empty: an empty text gives one empty part, and parse_fault() relies on that
// when it reads parts[0]. Two separators in a row give an empty part between them.
std::vector<std::string> split(const std::string &s, char sep)
{
	std::vector<std::string> parts;
	std::size_t from = 0;
	for (;;) {
		// For the last part the search gives npos; the length is then far too large and substr()
		// cuts it at the end of the text.
		std::size_t at = s.find(sep, from);
		parts.push_back(s.substr(from, at - from));
		if (at == std::string::npos)
			return parts;
		from = at + 1;
	}
}

std::optional<unsigned long> number(std::string s, const FaultArg &a)
{
	// from_chars() does not take a 0x prefix itself. A bare "0x" leaves an empty text, which is
	// refused below.
	if (a.base == 16 && (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0))
		s = s.substr(2);
	// Binary digits after a leading 0, behind a 1 that keeps their number.
	if (a.base == 2) {
		if (s.empty() || s[0] != '0' || s.size() > 8 * sizeof(unsigned long) - 1)
			return std::nullopt;
		s[0] = '1';
	}
	unsigned long v = 0;
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, a.base);
	// Without the test of end, "25x" would pass as 25; a value too large for the type shows in ec.
	if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > a.max || v < a.min)
		return std::nullopt;
	return v;
}

// "in binary, 1 to 8 digits from a 0", "in hex", or nothing.
std::string number_form(const FaultArg &a)
{
	if (a.base == 16)
		return " in hex";
	if (a.base != 2)
		return "";
	int digits = 0;
	// A max of 0xFF is halved 7 times, which gives "1 to 8 digits".
	for (unsigned long m = a.max; m > 1; m >>= 1)
		++digits;
	return " in binary, 1 to " + std::to_string(digits + 1) + " digits, the first 0";
}

} // namespace

std::vector<bool> fault_bits(unsigned long value)
{
	std::vector<bool> bits{false};
	int top = 0;
	for (unsigned long m = value; m > 1; m >>= 1)
		++top;
	// The highest set bit only marks the length, so it is left out: 0b1101 gives 0, 1, 0, 1.
	for (int i = top - 1; i >= 0; --i)
		bits.push_back(((value >> i) & 1) != 0);
	return bits;
}

std::string FaultRow::syntax() const
{
	std::string s = name, closing;
	for (const FaultArg &a : args) {
		if (a.fallback) {
			s += "[";
			closing += "]";
		}
		s += ":" + std::string(a.name);
	}
	return s + closing;
}

std::string fault_names(const std::vector<const FaultRow *> &modes)
{
	std::string names;
	for (const FaultRow *m : modes)
		names += (names.empty() ? "" : ", ") + std::string(m->name);
	return names;
}

std::variant<FaultChoice, std::string> parse_fault(const std::vector<const FaultRow *> &modes, const std::string &text)
{
	const std::vector<std::string> parts = split(text, ':');
	FaultChoice choice;
	while (choice.mode < modes.size() && parts[0] != modes[choice.mode]->name)
		++choice.mode;
	if (choice.mode == modes.size())
		return "no fault '" + parts[0] + "' on this controller; it has: " + fault_names(modes);

	const FaultRow &row = *modes[choice.mode];
	const std::string expected = "expected " + row.syntax();
	if (parts.size() - 1 > row.args.size())
		return expected;
	for (std::size_t i = 0; i < row.args.size(); ++i) {
		const FaultArg &a = row.args[i];
		// Only an argument with no colon for it gets the default; "name:" gives an empty one,
		// which number() refuses. The default is not checked against min and max, so a row may use
		// one outside them.
		if (i + 1 >= parts.size()) {
			if (!a.fallback)
				return expected;
			choice.values.push_back(*a.fallback);
			continue;
		}
		std::optional<unsigned long> v = number(parts[i + 1], a);
		// In base 2, min and max bound the encoded value, so the message gives the number of
		// digits instead.
		if (!v && a.base == 2)
			return expected + " (" + a.name + number_form(a) + ")";
		if (!v)
			return expected + " (" + a.name + number_form(a) + ", " +
			       (a.min ? std::to_string(a.min) + " to " : "at most ") + std::to_string(a.max) + ")";
		choice.values.push_back(*v);
	}
	return choice;
}

} // namespace sim
