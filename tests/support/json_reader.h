// SPDX-License-Identifier: MIT OR GPL-2.0
// A small JSON reader, for the objects a tool prints one a line: enough of
// JSON to read them back and check each member.
#pragma once

#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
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

class JsonParser {
public:
	explicit JsonParser(const std::string &s) : s_(s) {}

	// The whole text as one value, or nothing when it is not JSON.
	std::optional<Json> parse()
	{
		Json j;
		if (!value(j))
			return std::nullopt;
		blanks();
		if (i_ != s_.size())
			return std::nullopt;
		return j;
	}

private:
	void blanks()
	{
		while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_])))
			++i_;
	}
	bool literal(const char *word)
	{
		std::size_t n = std::strlen(word);
		if (s_.compare(i_, n, word) != 0)
			return false;
		i_ += n;
		return true;
	}
	bool string(std::string &out)
	{
		if (s_[i_] != '"')
			return false;
		for (++i_; i_ < s_.size(); ++i_) {
			char c = s_[i_];
			if (c == '"') {
				++i_;
				return true;
			}
			if (static_cast<unsigned char>(c) < 0x20)
				return false;
			if (c != '\\') {
				out += c;
				continue;
			}
			if (++i_ >= s_.size())
				return false;
			switch (s_[i_]) {
			case '"': out += '"'; break;
			case '\\': out += '\\'; break;
			case '/': out += '/'; break;
			case 'n': out += '\n'; break;
			case 't': out += '\t'; break;
			case 'r': out += '\r'; break;
			case 'b': out += '\b'; break;
			case 'f': out += '\f'; break;
			case 'u':
				if (i_ + 4 >= s_.size())
					return false;
				out += static_cast<char>(std::stoi(s_.substr(i_ + 1, 4), nullptr, 16));
				i_ += 4;
				break;
			default: return false;
			}
		}
		return false;
	}
	// The next character, taken when it is c.
	bool eat(char c)
	{
		if (i_ >= s_.size() || s_[i_] != c)
			return false;
		++i_;
		return true;
	}
	// The members of an object or the elements of an array, after its
	// opening: item reads one, then a comma goes on to the next and close
	// ends them.
	template <typename Item> bool items(char close, Item item)
	{
		blanks();
		if (eat(close))
			return true;
		do {
			if (!item())
				return false;
			blanks();
		} while (eat(','));
		return eat(close);
	}
	bool value(Json &j)
	{
		blanks();
		if (i_ >= s_.size())
			return false;
		if (eat('{')) {
			JsonObject o;
			auto member = [&] {
				blanks();
				std::string key;
				if (i_ >= s_.size() || !string(key))
					return false;
				blanks();
				return eat(':') && !o.count(key) && value(o[key]);
			};
			if (!items('}', member))
				return false;
			j.v = std::move(o);
			return true;
		}
		if (eat('[')) {
			JsonArray a;
			auto element = [&] {
				a.emplace_back();
				return value(a.back());
			};
			if (!items(']', element))
				return false;
			j.v = std::move(a);
			return true;
		}
		if (s_[i_] == '"') {
			std::string str;
			if (!string(str))
				return false;
			j.v = std::move(str);
		} else if (literal("true")) {
			j.v = true;
		} else if (literal("false")) {
			j.v = false;
		} else if (literal("null")) {
			j.v = nullptr;
		} else {
			std::size_t used = 0;
			try {
				j.v = std::stod(s_.substr(i_), &used);
			} catch (...) {
				return false;
			}
			i_ += used;
		}
		return true;
	}

	const std::string &s_;
	std::size_t i_ = 0;
};

// Every line of the output as one JSON object.
inline std::vector<Json> json_lines(const std::string &out)
{
	std::vector<Json> objects;
	for (const std::string &line : lines_of(out)) {
		std::optional<Json> j = JsonParser(line).parse();
		EXPECT_TRUE(j && std::holds_alternative<JsonObject>(j->v)) << "not a JSON object: " << line;
		if (j)
			objects.push_back(*j);
	}
	return objects;
}

} // namespace testing_support
