#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Builds and runs the whole host test suite in one of the CMake presets:
#   scripts/test-preset.sh sanitize   AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test-preset.sh m32        32-bit x86, the board's word size
#   scripts/test-preset.sh clang      everything built with Clang
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:?preset}
case "$preset" in
m32 | clang) "$top/scripts/deps.sh" build test analysis ;;
*) "$top/scripts/deps.sh" build test ;;
esac
cd "$top"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -- -k 0 >&2
ctest --preset "$preset" -j"$(nproc)"
