#!/bin/bash
# SPDX-License-Identifier: MIT OR GPL-2.0
# The Kbuild build's own checks on fixtures of their own: glent/linux's
# check_objects.sh on small objects (what a kernel provides to a module, the
# seam's services and the helpers a code generation flag makes the compiler
# call, passes; the rest is refused with the reason), and the Makefile's
# look at a kernel's tree before the build (a tool the kernel's Kbuild will
# need, and its package, named).
#   tests/kernel/kbuild_checks.sh [CC]
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
check=$top/glent/linux/check_objects.sh
header=$top/glent/kernel.h
cc=${1:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# An object that refers to each symbol named, as a plain C object
# compiled without unwind tables, as the kernel's flags have it.
object_needing() {
	local out=$1 sym src=""
	shift
	for sym in "$@"; do
		src+="extern char ${sym}[]; char *use_$sym(void) { return $sym; }"$'\n'
	done
	printf '%s' "$src" | $cc -x c -O2 -fno-builtin -fno-asynchronous-unwind-tables -fno-unwind-tables -c -o "$out" -
}

trim() { sed 's/^ *//; s/ *$//' <<<"$1"; }

verdict() {
	local name=$1 want=$2 status=$3 said=$4
	local got=ok right=no
	[ "$status" -ne 0 ] && got="refused: $said"
	if [ "$want" = ok ]; then
		[ "$got" = ok ] && right=yes
	elif [ "$got" != ok ] && [[ "$said" == *"${want#refused: }"* ]]; then
		right=yes
	fi
	if [ $right = yes ]; then
		echo "PASS $name"
	else
		echo "FAIL $name: expected \"$want\", got \"$got\""
		failed=1
	fi
}

# name | the flags the objects were compiled with | symbols the object needs | result
symbol_cases='
seam service            |                                                       | glent_udelay glent_printk | ok
block copy and clear    |                                                       | memcpy memset             | ok
ftrace entry            | -pg -mrecord-mcount -mfentry                          | __fentry__                | ok
ftrace entry, no flag   | -pg                                                   | __fentry__                | refused: __fentry__ (the kernel provides it where it compiles with -mfentry
canary check            | -fstack-protector-strong                              | __stack_chk_fail          | ok
canary of x86-64 7.x    | -mstack-protector-guard-reg=gs -mstack-protector-guard-symbol=__ref_stack_chk_guard -fstack-protector-strong | __ref_stack_chk_guard __stack_chk_fail | ok
canary of i386          | -mstack-protector-guard-reg=fs -mstack-protector-guard-symbol=__stack_chk_guard -fstack-protector-strong | __stack_chk_guard __stack_chk_fail | ok
canary of another kernel | -mstack-protector-guard-symbol=__stack_chk_guard     | __ref_stack_chk_guard     | refused: __ref_stack_chk_guard (the kernel provides it where it compiles with -mstack-protector-guard-symbol=__ref_stack_chk_guard
canary, no flags        |                                                       | __ref_stack_chk_guard     | refused: __ref_stack_chk_guard
retpolines              | -mindirect-branch=thunk-extern -mfunction-return=thunk-extern | __x86_indirect_thunk_rax __x86_return_thunk | ok
return thunk, no flag   | -mindirect-branch=thunk-extern                        | __x86_return_thunk        | refused: -mfunction-return=thunk-extern
64-bit division on i386 | -fstack-protector-strong                              | __udivdi3                 | refused: need symbols outside the kernel seam: __udivdi3
a kernel function       |                                                       | printk                    | refused: need symbols outside the kernel seam: printk
'

while IFS='|' read -r name flags syms want; do
	name=$(trim "$name")
	[ -n "$name" ] || continue
	want=$(trim "$want")
	# shellcheck disable=SC2086
	object_needing "$work/a.o" $syms || { echo "FAIL $name: the fixture did not compile"; failed=1; continue; }
	# shellcheck disable=SC2086
	said=$(sh "$check" symbols "$header" "$work/a.o" --flags $flags 2>&1)
	verdict "symbols: $name" "$want" $? "$said"
done <<<"$symbol_cases"

# A symbol that one object needs and another defines: linked within the module.
object_needing "$work/a.o" glent_board_helper
printf 'char glent_board_helper[1];\n' | $cc -x c -fno-asynchronous-unwind-tables -c -o "$work/b.o" -
said=$(sh "$check" symbols "$header" "$work/a.o" "$work/b.o" --flags 2>&1)
verdict "symbols: defined by another of the objects" ok $? "$said"
said=$(sh "$check" symbols "$header" "$work/a.o" --flags 2>&1)
verdict "symbols: defined by none of the objects" "refused: glent_board_helper" $? "$said"

# name | C++ source | extra flags | result
section_cases='
plain function          | int f(int x) { return x + 1; }  | -fno-exceptions -fno-asynchronous-unwind-tables -fno-unwind-tables | ok
global constructor      | int g(); int x = g();           | -fno-exceptions -fno-asynchronous-unwind-tables -fno-unwind-tables | refused: .init_array
unwind tables           | int f(int x) { return x + 1; }  | -fno-exceptions -fasynchronous-unwind-tables                       | refused: .eh_frame
'
while IFS='|' read -r name src flags want; do
	name=$(trim "$name")
	[ -n "$name" ] || continue
	want=$(trim "$want")
	# shellcheck disable=SC2086
	printf '%s\n' "$src" | $cc -x c++ -O2 $flags -c -o "$work/s.o" - || { echo "FAIL $name: the fixture did not compile"; failed=1; continue; }
	said=$(sh "$check" sections "$work/s.o" 2>&1)
	verdict "sections: $name" "$want" $? "$said"
done <<<"$section_cases"

# name | a line of the build's messages | result
message_cases='
clean build          |   LD [M]  glent.ko                                                          | ok
make itself          | make[2]: warning: jobserver unavailable: using -j1.                          | ok
compiler             | glent_shim.c:12:5: warning: unused variable x [-Wunused-variable]           | refused: warning lines
objtool              | glent.o: warning: objtool: glent_fop_read+0x4f: call without frame pointer   | refused: warning lines
modpost              | WARNING: modpost: "printk" [glent.ko] undefined!                            | refused: warning lines
'
while IFS='|' read -r name line want; do
	name=$(trim "$name")
	[ -n "$name" ] || continue
	want=$(trim "$want")
	trim "$line" >"$work/messages"
	said=$(sh "$check" messages "$work/messages" 2>&1)
	verdict "messages: $name" "$want" $? "$said"
done <<<"$message_cases"

# A kernel's tree as far as the Makefile looks at it before the build:
# its Makefile, BTF for modules (auto.conf and vmlinux), a perl kernel-doc.
kernel_tree() {
	local dir=$1 part
	shift
	rm -rf "$dir"
	mkdir -p "$dir"
	for part in "$@"; do
		case $part in
		makefile) echo "# a kernel's Makefile" >"$dir/Makefile" ;;
		btf)
			mkdir -p "$dir/include/config"
			echo CONFIG_DEBUG_INFO_BTF_MODULES=y >"$dir/include/config/auto.conf"
			: >"$dir/vmlinux"
			;;
		kernel-doc)
			mkdir -p "$dir/scripts"
			printf '#!/usr/bin/perl\nuse Pod::Usage;\n' >"$dir/scripts/kernel-doc"
			;;
		esac
	done
}

# name | the kernel's tree | make's arguments | result
tool_cases='
no headers                      |                           |                               | refused: Install that kernel'"'"'s headers package
BTF without pahole              | makefile btf              | PAHOLE=/nonexistent/pahole    | refused: apt-get install pahole
BTF with pahole                 | makefile btf              | PAHOLE=true                   | ok
W=1, perl kernel-doc, no perl   | makefile kernel-doc       | W=1 PERL=/nonexistent/perl    | refused: apt-get install perl
W=1, perl kernel-doc, perl      | makefile kernel-doc       | W=1                           | ok
no W, perl kernel-doc, no perl  | makefile kernel-doc       | PERL=/nonexistent/perl        | ok
W=1, no kernel-doc (7.x)        | makefile                  | W=1 PERL=/nonexistent/perl    | ok
'
while IFS='|' read -r name parts args want; do
	name=$(trim "$name")
	[ -n "$name" ] || continue
	want=$(trim "$want")
	# shellcheck disable=SC2086
	kernel_tree "$work/kdir" $parts
	# shellcheck disable=SC2086
	said=$(make -s -C "$top/glent/linux" KDIR="$work/kdir" $args kernel-headers 2>&1)
	verdict "tools: $name" "$want" $? "$said"
done <<<"$tool_cases"

exit $failed
