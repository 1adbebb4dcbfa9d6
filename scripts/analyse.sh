#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Static analysis of the module and the simulated host: clang-tidy (with
# the checks of .clang-tidy, on the compile commands of a Clang build) and
# cppcheck (with .cppcheck-suppressions), and the format of every C and C++
# file (scripts/format.sh --check).  Any one finding fails the run.
#   scripts/analyse.sh
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" build analysis
cd "$top"

# The GCC build's commands carry flags that Clang does not know: the
# commands of a Clang configuration of its own, beside the clang preset's
# build (which scripts/test-preset.sh clang may be building at the time).
cmake --preset clang -B build-tidy >/dev/null
status=0
echo "clang-tidy: glent/ sim/" >&2
run-clang-tidy -quiet -p build-tidy -j "$(nproc)" "$top/(glent|sim)/.*\\.cpp\$" >build-tidy/clang-tidy.log 2>&1 || status=1
grep -E 'warning:|error:' build-tidy/clang-tidy.log | sort -u >&2 || true

echo "cppcheck: glent/ sim/" >&2
cppcheck --enable=warning,style,performance,portability --std=c++20 --inline-suppr -q -j "$(nproc)" \
	-I . --suppressions-list=.cppcheck-suppressions --error-exitcode=1 \
	--template='{file}:{line}: {severity}: {message} [{id}]' glent sim || status=1

echo "clang-format: the tree" >&2
scripts/format.sh --check || status=1

if [ "$status" -eq 0 ]; then
	echo "analysis: clang-tidy, cppcheck and the format found nothing" >&2
fi
exit "$status"
