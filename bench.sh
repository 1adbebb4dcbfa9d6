#!/bin/sh
# Builds the benchmarks in a Release tree of their own (build-bench/, or
# $GLENT_BENCH_BUILD_DIR) after installing what is missing, then prints the
# figures of timing fidelity and port cost and runs the speed benchmarks.
#
#   ./bench.sh [--quick] [Google Benchmark options]
#
# --quick runs each benchmark for a few iterations only (a smoke run; its
# wall times are rough).  Other arguments go to glent-bench, for instance
# --benchmark_filter=uart or --benchmark_repetitions=5.
set -eu
top=$(cd "$(dirname "$0")" && pwd)
build=${GLENT_BENCH_BUILD_DIR:-$top/build-bench}

quick=no
if [ "${1:-}" = --quick ]; then
	quick=yes
	shift
fi

"$top/scripts/deps.sh" build bench
if [ ! -f "$build/CMakeCache.txt" ]; then
	cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLENT_TESTS=OFF -DGLENT_BENCH=ON >/dev/null
fi
cmake --build "$build" --target glent-bench glent-figures >&2

"$build/bench/glent-figures"
if [ $quick = yes ]; then
	exec "$build/bench/glent-bench" --benchmark_min_time=0.001 "$@"
fi
exec "$build/bench/glent-bench" "$@"
