// SPDX-License-Identifier: MIT OR GPL-2.0
// Linked into the fuzzer's build of the module and compiled without
// coverage: the guards of Clang's trace-pc-guard instrumentation, bound
// inside the module, count into the fuzzer's counters.
#include "module_coverage.h"

extern "C" {

// Called by the module's own constructor at every load: the same numbers
// every time, since the object is the same.
__attribute__((visibility("hidden"))) void __sanitizer_cov_trace_pc_guard_init(uint32_t *start, uint32_t *stop)
{
	uint32_t n = 0;
	for (uint32_t *g = start; g < stop; ++g)
		*g = n++ % GLENT_FUZZ_MODULE_EDGES;
}

__attribute__((visibility("hidden"))) void __sanitizer_cov_trace_pc_guard(uint32_t *guard)
{
	uint8_t &c = glent_fuzz_module_edges[*guard];
	if (c != 0xFF)
		++c;
}

} // extern "C"
