// SPDX-License-Identifier: MIT OR GPL-2.0
// What the driver core asked of its links, when the links are stubs.
//
// The module built as "glent_stubbed" has every link operation replaced by a
// stub that records its arguments here and returns what the test scripted,
// so that tests of the core see routing and arguments without any hardware.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace stubs {

struct Call {
	std::string op;
	long arg = 0;                    // port, cmd_length or msg_size
	std::vector<std::uint8_t> bytes; // the command handed on
	const void *buffer = nullptr;    // the buffer handed on
	const void *length = nullptr;    // the response length pointer
};

// A stub's behaviour: may fill the buffers it was given; returns its result.
using Behaviour = std::function<long(const Call &, std::uint8_t *buffer, std::uint32_t *length)>;

std::vector<Call> &calls();
std::vector<std::string> ops(); // the op names of calls(), in order
void on(const std::string &op, Behaviour b);
void reset();

} // namespace stubs

extern "C" long glent_stub_call(const char *op, long arg, const void *bytes, long nbytes, void *buffer, void *length);
