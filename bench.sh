#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Builds the benchmarks in a Release tree of their own (build-bench/, or
# $GLENT_BENCH_BUILD_DIR) after installing what is missing, then prints the
# figures of timing fidelity and port cost and runs the speed benchmarks.
#
#   ./bench.sh [--quick] [--kernel] [Google Benchmark options]
#
# --quick runs each benchmark for a few iterations only (a smoke run; its
# wall times are rough).  --kernel also boots the real module under qemu
# (tests/kernel/run, UART-board scenarios only, in build-bench/kernel-test)
# and prints how long each exchange took in the guest, beside the simulated
# ones above it.  Other arguments go to glent-bench, for instance
# --benchmark_filter=uart or --benchmark_repetitions=5.
set -eu
top=$(cd "$(dirname "$0")" && pwd)
build=${GLENT_BENCH_BUILD_DIR:-$top/build-bench}

quick=no
kernel=no
while [ $# -gt 0 ]; do
	case "$1" in
	--quick) quick=yes; shift ;;
	--kernel) kernel=yes; shift ;;
	*) break ;;
	esac
done

"$top/scripts/deps.sh" build bench
if [ ! -f "$build/CMakeCache.txt" ]; then
	cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLENT_TESTS=OFF -DGLENT_BENCH=ON >/dev/null
fi
cmake --build "$build" --target glent-bench glent-figures glent-soak >&2

status=0
"$build/bench/glent-figures" || status=1

if [ $kernel = yes ]; then
	mkdir -p "$build/kernel-test"
	log=$build/kernel-test/bench-run.log
	"$top/tests/kernel/run" --work "$build/kernel-test" --only pelna >"$log" 2>&1 ||
		echo "kernel test: not everything passed or ran, see $log" >&2
	echo "The same exchanges through the real module under qemu (the guest's clock around write())"
	echo
	sed -n -e 's/^PASS \([a-z0-9_.+-]*\) *\(pelna-[a-z0-9-]*\):.*the write took \([0-9.]*\) ms.*/\2 \1 \3 ms/p' \
		-e 's/^PASS \([a-z0-9_.+-]*\) *\(pelna-silent\):.*after \([0-9.]*\) s.*/\2 \1 \3 s/p' "$log" |
		awk '{ printf "%-18s %-7s %10s %s\n", $1, $2, $3, $4 }'
	grep -E '^(FAIL|SKIP) ' "$log" || true
	echo
fi

if [ $quick = yes ]; then
	set -- --benchmark_min_time=0.001 "$@"
fi
"$build/bench/glent-bench" "$@" || status=1
exit $status
