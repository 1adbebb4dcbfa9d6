// SPDX-License-Identifier: MIT OR GPL-2.0
// Fault modes of a simulated device, declared once as a table.
//
// Each controller model publishes its own table: every row names a fault as
// the user types it (--fault NAME[:ARG[:ARG]]), its arguments with their
// defaults, one line of help, and how it is set on the model.  Help texts,
// parsers and the fuzz target's list are all built from the rows, so a new
// fault mode is one row and its tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sim {

// One argument of a fault mode, after the name and a colon.
//
// In base 2 it is binary digits that begin with a 0 (a line held low, then
// what follows), their number kept: the value is a 1 followed by the digits
// after that 0, so "0101" is 0b1101 and "0" is 1 (fault_bits() gives them
// back); max then bounds the digits as it bounds that value.
struct FaultArg {
	const char *name;                      // "POS", "MS", "HH", "BITS", as help shows it
	int base;                              // 10, 16 for a byte in hex (a leading 0x is taken), or 2
	unsigned long max;                     // the largest value taken
	std::optional<unsigned long> fallback; // the default; none: the argument must be given
	unsigned long min = 0;                 // the smallest value taken
};

// The digits of a base-2 argument's value, the leading 0 first.
std::vector<bool> fault_bits(unsigned long value);

// A row as the tools list and parse it, whatever the model.
struct FaultRow {
	const char *name;
	std::vector<FaultArg> args;
	const char *help;

	// "byte-late:POS[:MS]": optional arguments in brackets.
	std::string syntax() const;
};

// The arguments of a chosen mode, one value for each, defaults filled in.
using FaultValues = std::vector<unsigned long>;

template <typename Model> struct FaultMode : FaultRow {
	void (*apply)(Model &model, const FaultValues &values);
};

// The rows of a model's table as plain rows, in order.
template <typename Model> std::vector<const FaultRow *> table_rows(const std::vector<FaultMode<Model>> &table)
{
	std::vector<const FaultRow *> rows;
	rows.reserve(table.size());
	for (const FaultMode<Model> &m : table)
		rows.push_back(&m);
	return rows;
}

struct FaultChoice {
	std::size_t mode = 0; // the row
	FaultValues values;
};

// A board's fault modes are its controller's rows, then those of its other
// parts, in the order of M; a choice is applied by the table whose rows it
// falls in, to that part.
template <typename... M> struct FaultParts {
	static std::vector<const FaultRow *> rows()
	{
		std::vector<const FaultRow *> rows;
		(..., [&] {
			std::vector<const FaultRow *> r = table_rows(M::fault_modes());
			rows.insert(rows.end(), r.begin(), r.end());
		}());
		return rows;
	}
	static void apply(const FaultChoice &c, M &...models)
	{
		std::size_t mode = c.mode;
		(... || in(M::fault_modes(), mode, models, c.values));
	}

private:
	template <typename Model>
	static bool in(const std::vector<FaultMode<Model>> &table, std::size_t &mode, Model &model,
		       const FaultValues &values)
	{
		if (mode >= table.size()) {
			mode -= table.size();
			return false;
		}
		table[mode].apply(model, values);
		return true;
	}
};

// "a, b, c": the names, for messages.
std::string fault_names(const std::vector<const FaultRow *> &modes);

// NAME[:ARG...] against the rows: the choice, or what is wrong with the text
// (an unknown name lists the valid ones).
std::variant<FaultChoice, std::string> parse_fault(const std::vector<const FaultRow *> &modes, const std::string &text);

} // namespace sim
