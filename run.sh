#!/bin/sh
# Loads the module into the simulated host on a simulated board and shows
# what it logged.  Arguments go to the tool.
set -eu
top=$(cd "$(dirname "$0")" && pwd)
build=${GLENT_BUILD_DIR:-$top/build}
"$top/scripts/build.sh"
exec "$build/tools/glent-sim-load" "$@"
