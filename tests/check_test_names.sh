#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Fails when a test's name is an index or the bytes of its parameter
# ("Lengths/Read.Foo/3", ".../24-byte object <0C-00 ...>"), printing those.
#   check_test_names.sh CTEST BUILD_DIR
set -eu
ctest=$1
build=$2
names=$("$ctest" --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || { echo "no tests listed in $build" >&2; exit 1; }
bad=$(printf '%s\n' "$names" | grep -E '/[0-9]+$|byte object|GetParam|[<>#]' || true)
if [ -n "$bad" ]; then
	echo "tests named by an index or by their parameter's bytes; give the suite a name generator:" >&2
	printf '%s\n' "$bad" >&2
	exit 1
fi
echo "$(printf '%s\n' "$names" | wc -l) test names, all words"
