// SPDX-License-Identifier: MIT OR GPL-2.0
// Bytes as people type them on a command line, and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace glentctl {

using Bytes = std::vector<std::uint8_t>;

struct HexError {
	std::string token; // the offending token, as typed
	std::string reason;
};

// Each argument holds tokens split at blanks and commas.  A token is either
// pairs of hex digits ("01a5": two bytes) or one byte with a 0x prefix
// ("0x1", "0xA5").  Appends to out; stops at the first bad token.
std::optional<HexError> parse_hex(const std::vector<std::string> &args, Bytes &out);

// The words of "COMMAND with ANSWER" (an answer line of a script, of the
// table of what a script sends, of the board server's test register):
// those before the first "with", those after it, and whether it was there.
struct WithWords {
	std::vector<std::string> command;
	std::vector<std::string> answer;
	bool with = false;
};
WithWords split_at_with(std::istream &words);

// "01 a5 ff", lower case, one blank between bytes.
std::string to_hex(const Bytes &bytes, std::size_t begin = 0, std::size_t end = SIZE_MAX);
std::string to_hex(std::uint8_t byte);

} // namespace glentctl
