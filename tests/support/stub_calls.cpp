// SPDX-License-Identifier: MIT OR GPL-2.0
#include "stub_calls.h"

namespace stubs {

namespace {
// The map lives for the whole process, so what on() sets stays in force until reset().
std::map<std::string, Behaviour> &behaviours()
{
	static std::map<std::string, Behaviour> b;
	return b;
}
} // namespace

std::vector<Call> &calls()
{
	static std::vector<Call> c;
	return c;
}

std::vector<std::string> ops()
{
	std::vector<std::string> out;
	for (const Call &c : calls())
		out.push_back(c.op);
	return out;
}

// A second behaviour for the same op replaces the first.
void on(const std::string &op, Behaviour b) { behaviours()[op] = std::move(b); }

void reset()
{
	calls().clear();
	behaviours().clear();
}

} // namespace stubs

extern "C" long glent_stub_call(const char *op, long arg, const void *bytes, long nbytes, void *buffer, void *length)
{
	stubs::Call call{op, arg, {}, buffer, length};
	// Copied before the behaviour runs: bitbang_i2c_write passes one pointer as both bytes and
	// buffer, so a reply may overwrite the command.
	if (bytes && nbytes > 0) {
		auto *b = static_cast<const std::uint8_t *>(bytes);
		call.bytes.assign(b, b + nbytes);
	}
	// Logged first, so an op with no behaviour, which returns 0, is still recorded.
	stubs::calls().push_back(call);
	auto it = stubs::behaviours().find(op);
	if (it == stubs::behaviours().end())
		return 0;
	return it->second(call, static_cast<std::uint8_t *>(buffer), static_cast<std::uint32_t *>(length));
}
