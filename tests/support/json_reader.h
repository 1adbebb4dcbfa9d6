// SPDX-License-Identifier: MIT OR GPL-2.0
// The JSON objects a tool prints one a line, read by nlohmann-json, which
// holds to RFC 8259 (UTF-8, escapes, the number grammar, nothing after the
// value), and given to the tests as values with plain accessors.
#pragma once

#include "tool_runner.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace testing_support {

struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
struct Json {
	std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> v;

	const Json &operator[](const std::string &key) const
	{
		static const Json missing;
		const auto *o = std::get_if<JsonObject>(&v);
		if (!o)
			return missing;
		auto it = o->find(key);
		return it == o->end() ? missing : it->second;
	}
	bool has(const std::string &key) const
	{
		const auto *o = std::get_if<JsonObject>(&v);
		return o && o->count(key);
	}
	bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
	std::string str() const
	{
		return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<not a string>";
	}
	double num() const { return std::holds_alternative<double>(v) ? std::get<double>(v) : -1e300; }
	bool boolean() const { return std::holds_alternative<bool>(v) && std::get<bool>(v); }
	const JsonArray &array() const
	{
		static const JsonArray none;
		return std::holds_alternative<JsonArray>(v) ? std::get<JsonArray>(v) : none;
	}
};

inline Json from_library(const nlohmann::json &j)
{
	Json out;
	if (j.is_boolean())
		out.v = j.get<bool>();
	else if (j.is_number())
		out.v = j.get<double>();
	else if (j.is_string())
		out.v = j.get<std::string>();
	else if (j.is_array()) {
		JsonArray a;
		for (const nlohmann::json &e : j)
			a.push_back(from_library(e));
		out.v = std::move(a);
	} else if (j.is_object()) {
		JsonObject o;
		for (const auto &[key, value] : j.items())
			o[key] = from_library(value);
		out.v = std::move(o);
	}
	return out;
}

// A member named twice in one object is a fault of the writer, which the
// library would take silently (the last wins).
inline bool members_once(int depth, nlohmann::json::parse_event_t event, nlohmann::json &parsed,
			 std::vector<std::vector<std::string>> &keys)
{
	using E = nlohmann::json::parse_event_t;
	(void)depth;
	if (event == E::object_start)
		keys.emplace_back();
	else if (event == E::object_end)
		keys.pop_back();
	else if (event == E::key) {
		const std::string k = parsed.get<std::string>();
		for (const std::string &seen : keys.back())
			if (seen == k)
				throw std::runtime_error("member \"" + k + "\" twice in one object");
		keys.back().push_back(k);
	}
	return true;
}

// Every line of the output as one JSON object.
inline std::vector<Json> json_lines(const std::string &out)
{
	std::vector<Json> objects;
	for (const std::string &line : lines_of(out)) {
		try {
			std::vector<std::vector<std::string>> keys;
			const nlohmann::json j = nlohmann::json::parse(
				line, [&](int d, nlohmann::json::parse_event_t e, nlohmann::json &p) {
					return members_once(d, e, p, keys);
				});
			EXPECT_TRUE(j.is_object()) << "not a JSON object: " << line;
			objects.push_back(from_library(j));
		} catch (const std::exception &e) {
			ADD_FAILURE() << "not JSON (" << e.what() << "): " << line;
		}
	}
	return objects;
}

} // namespace testing_support
