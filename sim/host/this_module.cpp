// SPDX-License-Identifier: MIT OR GPL-2.0
// Linked into the module's shared object: the module's record of itself,
// which a kernel build generates for every module (THIS_MODULE).
#include "glent/kernel.h"

struct glent_module {
	const char *name;
};

extern "C" {
__attribute__((visibility("default"))) glent_module __this_module = {"glent"};
}
