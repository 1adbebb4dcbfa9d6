#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Builds the fuzz targets (CMake preset `fuzz`: Clang, libFuzzer, ASan and
# UBSan) and runs them from their seed corpora: glent-fuzz (the module) from
# tests/fuzz/corpus, vfio-user-fuzz (the vfio-user server) from
# tests/fuzz/vfio_user_corpus.
#   scripts/fuzz.sh              a fixed number of runs of each (GLENT_FUZZ_RUNS, 25000, and
#                                GLENT_VFIO_USER_FUZZ_RUNS, 10000), as CI does
#   scripts/fuzz.sh ARGS...      libFuzzer's own arguments instead, to glent-fuzz (or to
#                                GLENT_FUZZ_TARGET=vfio-user-fuzz), e.g.
#                                -fork=8 -max_total_time=3600 DIR tests/fuzz/corpus
# A crash leaves its input in the artifact directory that libFuzzer names;
# GLENT_FUZZ_VERBOSE=1 build-fuzz/tools/glent-fuzz FILE replays it step by step.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" build analysis
cd "$top"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target glent-fuzz vfio-user-fuzz >&2

# The quarantine keeps freed memory from reuse; a smaller one is enough here.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=64}"
if [ $# -gt 0 ]; then
	exec "build-fuzz/tools/${GLENT_FUZZ_TARGET:-glent-fuzz}" -max_len=1024 "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs fuzz target $1 from the seeds in tests/fuzz/$2 with libFuzzer's
# arguments after them; $3 names it where a run fails.  New inputs go to
# the scratch directory; the checked-in seeds are only read.
fuzz() {
	target=$1 corpus=$2 what=$3
	shift 3
	mkdir "$work/$corpus"
	"build-fuzz/tools/$target" "$@" -seed=1 -print_final_stats=1 -artifact_prefix="$top/build-fuzz/" \
		"$work/$corpus" "tests/fuzz/$corpus" 2>"$work/log" || {
		tail -n 60 "$work/log" >&2
		echo "fuzz: $what failed; its input is in build-fuzz/ (crash-*)" >&2
		exit 1
	}
	grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$work/log" >&2
}

fuzz glent-fuzz corpus "a run" -runs="${GLENT_FUZZ_RUNS:-25000}" -max_len=1024
# The vfio-user server: longer inputs, so that a message past its largest
# and the stream after it fit in one; an input that takes seconds has hung.
fuzz vfio-user-fuzz vfio_user_corpus "a vfio-user run" -runs="${GLENT_VFIO_USER_FUZZ_RUNS:-10000}" -max_len=5000 \
	-timeout=10
echo "fuzz: no crash, no broken invariant"
