// SPDX-License-Identifier: MIT OR GPL-2.0
// How a fuzz target fails: an invariant that does not hold is named on
// stderr with up to two figures of the case, and the run traps, so that
// libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz_check {

inline void check(bool ok, const char *what, long long a = 0, long long b = 0)
{
	if (ok)
		return;
	std::fprintf(stderr, "invariant broken: %s (%lld, %lld)\n", what, a, b);
	std::abort();
}

} // namespace fuzz_check
