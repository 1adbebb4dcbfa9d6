#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Builds everything, then runs one exchange with glentctl on the simulated
# UART board: the command 01 a5 and its answer, the timeline of the exchange
# and every line of the board written to build/glent.vcd.  Arguments, when
# given, go to glentctl instead (./run.sh --sim sm send 01 a5).
set -eu
top=$(cd "$(dirname "$0")" && pwd)
build=${GLENT_BUILD_DIR:-$top/build}
"$top/scripts/build.sh"
if [ $# -eq 0 ]; then
	set -- --sim pelna --timeline --trace "$build/glent.vcd" send 01 a5
fi
exec "$build/tools/glentctl" "$@"
