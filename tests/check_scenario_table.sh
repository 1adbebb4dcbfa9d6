#!/bin/bash
# SPDX-License-Identifier: MIT OR GPL-2.0
# The kernel test's controller peer can serve the scenario files its guest
# runs (it ends each command by its bytes, so within a file none may begin
# another or be the announcement of a file), and refuses a set of files it
# could not serve.
#
#   check_scenario_table.sh GLENTCTL PEER
set -uo pipefail
glentctl=$1 peer=$2
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0

if ! "$top/tests/kernel/scenario-table" "$glentctl" "$peer" "$dir/table"; then
	echo "FAIL: the guest's scenario files cannot be served"
	failed=1
fi

# A table, the exit status of --check, and what it must say.
check() {
	local name=$1 table=$2 status=$3 says=$4 got rc
	printf '%b' "$table" >"$dir/case"
	got=$("$peer" --check "$dir/case" 2>&1)
	rc=$?
	if [ $rc -ne "$status" ] || [[ "$got" != *"$says"* ]]; then
		echo "FAIL $name: status $rc and \"$got\", expected $status and \"$says\""
		failed=1
	fi
}
check files_apart '# a\n01 02\n# b\n01 02 03\n' 0 ''
check answered_apart '# a\n01 with a5 00 00 5a\n# b\n01\n' 0 ''
check start_of_another '# a\n01 02\n01 02 03\n' 2 'the command 01 02 (a) is the start of 01 02 03 (a)'
check announcement '# a\nf0 5c 01\n# b\n02\n' 2 'the command f0 5c 01 (a) is f0 5c 01 (the announcement of b)'
check start_of_announcement '# a\nf0\n' 2 'the command f0 (a) is the start of f0 5c 00'
check not_hex '# a\n01 zz\n' 2 ':2: not HEX or HEX with HEX: 01 zz'
check nothing_after_with '# a\n01 with\n' 2 'not HEX or HEX with HEX'
check before_any_file '01\n' 2 ':1: a command before the first'
exit $failed
