// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl run as a process by its tests, and what its JSON lines say.
#pragma once

#include "json_reader.h"
#include "tool_runner.h"

#include <string>
#include <vector>

#ifndef GLENTCTL
#error "GLENTCTL must name the glentctl binary"
#endif

namespace testing_support {

// glentctl with args, as How says.
inline Outcome glentctl(const std::vector<std::string> &args, How how = {})
{
	if (how.program.empty())
		how.program = GLENTCTL;
	return run_tool(args, how);
}

// What each JSON line of a run says: "op" and, for a device call, "ok".
inline std::vector<std::string> op_results(const std::string &out)
{
	std::vector<std::string> ops;
	for (const Json &j : json_lines(out))
		ops.push_back(j["op"].str() + (j.has("ok") ? (j["ok"].boolean() ? " ok" : " failed") : ""));
	return ops;
}

// The bytes of every write a JSON run made, in order.
inline std::vector<std::string> written(const std::string &out)
{
	std::vector<std::string> bytes;
	for (const Json &j : json_lines(out))
		if (j["op"].str() == "write")
			bytes.push_back(j["bytes"].str());
	return bytes;
}

// The JSON lines of one kind of operation, in order.
inline std::vector<Json> ops_named(const std::string &out, const std::string &name)
{
	std::vector<Json> ops;
	for (const Json &j : json_lines(out))
		if (j["op"].str() == name)
			ops.push_back(j);
	return ops;
}

} // namespace testing_support
