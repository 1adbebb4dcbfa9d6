// SPDX-License-Identifier: MIT OR GPL-2.0
// Edge coverage of the module for the fuzzer.
//
// The simulated loader unmaps the module at every unload, so the module
// cannot keep the coverage counters that libFuzzer reads after each run:
// its edge guards only number the edges, and the counters live in the
// fuzzer, in libFuzzer's extra-counters section, where every load finds
// the same ones.
#pragma once

#include <stdint.h>

#define GLENT_FUZZ_MODULE_EDGES 8192u

#ifdef __cplusplus
extern "C" {
#endif
extern uint8_t glent_fuzz_module_edges[GLENT_FUZZ_MODULE_EDGES];
#ifdef __cplusplus
}
#endif
