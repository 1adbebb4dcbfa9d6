// SPDX-License-Identifier: MIT OR GPL-2.0
// Names of parameterised cases, as GoogleTest and CTest show them.
//
// Every INSTANTIATE_TEST_SUITE_P passes a name generator, so that a case is
// called by what it is ("Lengths/Write.../bytes_260_access_1000ns") and not by
// its index or its parameter's raw bytes, which differ from build to build:
// lower-case words joined by '_', capitals only for an acronym, a hex number
// or a unit ("no_bridge", "byte_5A", "memory_4_KiB"), as
// tests/check_test_names.sh requires.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace testing_support {

// GoogleTest takes letters, digits and '_' in a case name: every other
// character becomes '_', with no '_' doubled, leading or trailing.
inline std::string case_name(std::string_view words)
{
	std::string s;
	for (char c : words) {
		if (std::isalnum(static_cast<unsigned char>(c)))
			s += c;
		else if (!s.empty() && s.back() != '_')
			s += '_';
	}
	while (!s.empty() && s.back() == '_')
		s.pop_back();
	return s.empty() ? "none" : s;
}

// A signed number in a name: 7, minus7.
inline std::string signed_name(long long n) { return n < 0 ? "minus" + std::to_string(-n) : std::to_string(n); }

// Names each case by its `name` member.
struct ByName {
	template <typename P> std::string operator()(const ::testing::TestParamInfo<P> &info) const
	{
		return case_name(info.param.name);
	}
};

} // namespace testing_support
