#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Configures and builds into build/ (or $GLENT_BUILD_DIR), after installing
# what is missing: everything, or only the targets named first with
# --target NAME (and what they need).  Extra arguments go to CMake's
# configure step.
#   scripts/build.sh [--target NAME]... [CMAKE_ARGS...]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${GLENT_BUILD_DIR:-$top/build}
targets=
while [ $# -ge 2 ] && [ "$1" = --target ]; do
	targets="$targets --target $2"
	shift 2
done
"$top/scripts/deps.sh" build
if [ ! -f "$build/CMakeCache.txt" ] || [ $# -gt 0 ]; then
	cmake -S "$top" -B "$build" -G Ninja "$@" >/dev/null
fi
# shellcheck disable=SC2086
cmake --build "$build" $targets -- -k 0 >&2
