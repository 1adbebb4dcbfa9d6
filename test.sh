#!/bin/sh
# Builds everything and runs every test.
set -eu
top=$(cd "$(dirname "$0")" && pwd)
build=${GLENT_BUILD_DIR:-$top/build}
"$top/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
