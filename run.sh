#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Builds glentctl and what it runs (the simulated host and the module built
# for it; ./test.sh builds the rest), then runs one exchange with it on the
# simulated UART board: the command 01 a5 and its answer, the timeline of the exchange
# and every line of the board written to build/glent.vcd.
#
# Arguments go to glentctl.  With a command, a script, --help or --version
# (./run.sh --sim sm send 01 a5) they are its whole command line.  Options
# alone (./run.sh --sim sm, --fault silent, --respond 80 01 00 81, --json,
# --raw, --board sm) run that same exchange with them: on the UART board
# unless --sim names another (--board BOARD, with no device, names the
# simulated board), with the timeline and the trace, leaving out only what an
# option excludes and saying so on one line: --raw prints the answer bytes
# alone, so no timeline; a real device (--device) has neither.
set -eu
top=$(cd "$(dirname "$0")" && pwd)
build=${GLENT_BUILD_DIR:-$top/build}
"$top/scripts/build.sh" --target glentctl
glentctl=$build/tools/glentctl
say() { echo "run.sh: $*" >&2; }

for arg in "$@"; do
	case $arg in
	send | write | read | reopen | -f | --file | --file=* | -h | --help | -V | --version)
		exec "$glentctl" "$@"
		;;
	esac
done

sim= real= raw= timeline= trace=
for arg in "$@"; do
	case $arg in
	-s | --sim | --sim=*) sim=y ;;
	-d | --device | --device=*) real=y ;;
	-r | --raw) raw=y ;;
	-t | --timeline) timeline=y ;;
	--trace | --trace=*) trace=y ;;
	esac
done

if [ -n "$real" ]; then
	say "a real device has no timeline or trace: send 01 a5 without them"
	exec "$glentctl" "$@" send 01 a5
fi

# No device and no --sim: --board names the simulated board; else the UART board.
if [ -z "$sim" ]; then
	count=$# board=
	while [ "$count" -gt 0 ]; do
		arg=$1
		shift
		count=$((count - 1))
		if [ "$arg" = --board ] && [ "$count" -gt 0 ]; then
			board=$1
			shift
			count=$((count - 1))
		elif [ "${arg#--board=}" != "$arg" ]; then
			board=${arg#--board=}
		else
			set -- "$@" "$arg"
		fi
	done
	set -- --sim "${board:-pelna}" "$@"
fi

if [ -n "$raw" ]; then
	[ -n "$trace" ] && say "--raw prints the answer bytes alone: no timeline" ||
		say "--raw prints the answer bytes alone: no timeline; the trace goes to $build/glent.vcd"
elif [ -z "$timeline" ]; then
	set -- "$@" --timeline
fi
[ -n "$trace" ] || set -- "$@" --trace "$build/glent.vcd"
exec "$glentctl" "$@" send 01 a5
