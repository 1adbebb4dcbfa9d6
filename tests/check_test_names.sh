#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Fails when a test's name is an index or the bytes of its parameter
# ("Lengths/Read.Foo/3", ".../24-byte object <0C-00 ...>"), or when a
# parameterised case (the part after the last "/") is not in the one style
# of case names, printing those.
#
# A case name is words joined by "_", lower case ("no_bridge"); capitals
# only where the word is an acronym, a hex number or a unit: all capitals
# and digits ("a_BAR_write", "byte_5A", "baud_9600_8E1"), an acronym's
# plural ("both_IDs"), 0x and hex digits ("over_0xFF"), a size or frequency
# ("memory_4_KiB"). A word of mixed case ("NoBridge", "read_SignalWhileWaiting")
# is refused.
#   check_test_names.sh CTEST BUILD_DIR
set -eu
ctest=$1
build=$2

word='([a-z0-9]+|[A-Z0-9]+|[A-Z]{2,}s|0x[0-9A-F]+|[0-9]*(KiB|MiB|GiB|Hz|kHz|MHz))'

# The names of stdin that break a rule, one a line.
indexed() { grep -E '/[0-9]+$|byte object|GetParam|[<>#]' || true; }
mixed_case() { grep '/' | grep -Ev "/$word(_$word)*\$" || true; }

# The rules themselves, on names made up for the purpose: a NAME, and
# whether a rule must refuse it.
check_rule() {
	refused=$({ printf '%s\n' "$2" | indexed; printf '%s\n' "$2" | mixed_case; })
	if { [ "$1" = refused ] && [ -z "$refused" ]; } || { [ "$1" = taken ] && [ -n "$refused" ]; }; then
		echo "check_test_names.sh: \"$2\" should be $1" >&2
		exit 1
	fi
}
check_rule taken 'Lines/Mask.Case/byte_5A_odd_parity_against_even'
check_rule taken 'Kinds/BarSizing.Case/memory_4_KiB_in_BAR3'
check_rule taken 'Requests/Version.Case/both_IDs'
check_rule taken 'Faults/Errors.Case/extra_byte_over_0xFF'
check_rule taken 'Lengths/Write.Case/bytes_260_access_1000ns'
check_rule taken 'Suite.NotParameterised'
check_rule refused 'Boards/NoBase.Case/NoBridge'
check_rule refused 'Calls/Waiter.Case/read_SignalWhileWaiting'
check_rule refused 'Boards/EitherBoard.Case/I2c'
check_rule refused 'Lengths/Read.Case/3'
check_rule refused 'Lengths/Read.Case/24-byte object <0C-00>'

names=$("$ctest" --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || { echo "no tests listed in $build" >&2; exit 1; }
bad=$(printf '%s\n' "$names" | indexed)
if [ -n "$bad" ]; then
	echo "tests named by an index or by their parameter's bytes; give the suite a name generator:" >&2
	printf '%s\n' "$bad" >&2
	exit 1
fi
bad=$(printf '%s\n' "$names" | mixed_case)
if [ -n "$bad" ]; then
	echo "cases named in mixed case; write words in lower case joined by _, with capitals only for acronyms, hex and units:" >&2
	printf '%s\n' "$bad" >&2
	exit 1
fi
echo "$(printf '%s\n' "$names" | wc -l) test names, all words"
