#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Configures and builds into build/ (or $GLENT_BUILD_DIR), after installing
# what is missing.  Extra arguments go to CMake's configure step.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${GLENT_BUILD_DIR:-$top/build}
"$top/scripts/deps.sh" build
if [ ! -f "$build/CMakeCache.txt" ] || [ $# -gt 0 ]; then
	cmake -S "$top" -B "$build" -G Ninja "$@" >/dev/null
fi
cmake --build "$build" -- -k 0 >&2
