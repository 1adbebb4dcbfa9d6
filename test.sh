#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Builds everything and runs every host test; the kernel test under qemu
# too with GLENT_KERNEL_TEST=1 (see README.md).
set -eu
top=$(cd "$(dirname "$0")" && pwd)
build=${GLENT_BUILD_DIR:-$top/build}
# bench: the smoke runs of the benchmarks are tests too.
"$top/scripts/deps.sh" build test bench
"$top/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
