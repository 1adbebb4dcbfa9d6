#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Builds everything, then runs one exchange with glentctl on the simulated
# UART board: the command 01 a5 and its answer, the timeline of the exchange
# and every line of the board written to build/glent.vcd.  Arguments go to
# glentctl: with a command (./run.sh --sim sm send 01 a5) they are the whole
# command line; options alone (./run.sh --sim sm) change the board or the
# controller of that same exchange, timeline and trace.
set -eu
top=$(cd "$(dirname "$0")" && pwd)
build=${GLENT_BUILD_DIR:-$top/build}
"$top/scripts/build.sh"
[ $# -eq 0 ] && set -- --sim pelna
for arg in "$@"; do
	case $arg in
	send | write | read | reopen | -f | --file | --file=* | -h | --help | -V | --version)
		exec "$build/tools/glentctl" "$@"
		;;
	esac
done
exec "$build/tools/glentctl" "$@" --timeline --trace "$build/glent.vcd" send 01 a5
