#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Refuses C++ objects that the kernel's module loader could not take as they are.
#
#   check_objects.sh sections OBJ
#       no global constructors (.init_array, .ctors: the loader runs none) and
#       no exception tables (.eh_frame, .gcc_except_table);
#   check_objects.sh messages FILE
#       the messages of a build (its standard error) hold no warning from
#       the compiler, objtool or modpost;
#   check_objects.sh ibt KDIR MODULE
#       on a kernel built for indirect branch tracking, every function the
#       kernel calls through a pointer (the entry points module_init() and
#       module_exit() make, the file operations of the shim and of the
#       driver, the work item's function in both) starts with ENDBR and is not listed in .ibt_endbr_seal, whose
#       ENDBRs the module loader overwrites;
#   check_objects.sh symbols KERNEL_H OBJ... [--flags FLAG...]
#       every symbol the objects need and do not define among themselves is a
#       service of the seam declared in KERNEL_H, memset/memcpy, or a helper
#       that the compiler calls because of one of the kernel's code
#       generation flags (FLAG..., those the objects were compiled with: the
#       ftrace entry, the stack protector, retpoline and return thunks,
#       sanitizer hooks), which the kernel provides for every module; such a
#       helper without its flag is refused.  A libgcc routine such as
#       __udivdi3 (64-bit division on i386) is refused: the kernel does not
#       export it.
set -eu
# Kbuild hands its own tools down (with the kernel's cross prefix).
NM=${NM:-nm}
READELF=${READELF:-readelf}
OBJDUMP=${OBJDUMP:-objdump}

# A check whose tool is missing would see nothing to refuse.
need_tools() {
	for tool in "$@"; do
		command -v "$tool" >/dev/null 2>&1 || {
			echo "check_objects.sh: $tool is not installed (it comes with binutils)" >&2
			exit 1
		}
	done
}

check_sections() {
	found=$("$READELF" -SW "$1" | grep -oE '\.(init_array|ctors|eh_frame|gcc_except_table)\b' | sort -u | tr '\n' ' ')
	if [ -n "$found" ]; then
		echo "$1: sections a kernel module cannot carry: $found" >&2
		exit 1
	fi
}

# The seam's functions and variables, as the header declares them.
seam_symbols() {
	grep -oE '\bglent_[a-z_]+[[:space:]]*\(' "$1" | tr -d '( \t'
	grep -E '^extern ' "$1" | grep -oE '\b(platform_is_[a-z]+|__this_module)\b'
}

# The symbols the compiler reaches for by itself, each with the flag (a
# pattern) that makes it do so; "always" for those it may call whatever the
# flags.  The kernel provides every one of them to every module built with
# that flag.
compiler_symbol_flag() {
	case "$1" in
	# Block clears and copies: the compiler calls these even with -ffreestanding.
	memset | memcpy | memmove) echo always ;;
	# Position-independent code (the simulated host's shared object, never
	# a kernel build: Kbuild compiles with -fno-pic) reaches its globals
	# through the GOT, and on i386 calls the local twin of the stack
	# protector's failure call.
	_GLOBAL_OFFSET_TABLE_) echo "-fPIC" ;;
	__stack_chk_fail_local) echo "-fstack-protector*" ;;
	# ftrace's hook at the entry of every function (with -pg).
	__fentry__) echo "-mfentry" ;;
	# Called where a function's stack canary was found overwritten.
	__stack_chk_fail) echo "-fstack-protector*" ;;
	# The canary itself, at an offset from the segment register that
	# -mstack-protector-guard-reg names: __stack_chk_guard on the i386
	# kernels; __ref_stack_chk_guard on x86-64 kernels from 6.13, which
	# compile with -mstack-protector-guard-symbol=__ref_stack_chk_guard and
	# export that symbol (the older ones use the fixed %gs:40 and need none).
	__stack_chk_guard | __ref_stack_chk_guard) echo "-mstack-protector-guard-symbol=$1" ;;
	# Retpolines for indirect calls and jumps, and the return thunk.
	__x86_indirect_thunk_*) echo "-mindirect-branch=thunk-extern" ;;
	__x86_return_thunk) echo "-mfunction-return=thunk-extern" ;;
	# The sanitizers' hooks (KASAN, UBSAN, KCOV, KCSAN).
	__asan_*) echo "-fsanitize=kernel-address" ;;
	__ubsan_handle_*) echo "-fsanitize=*" ;;
	__sanitizer_cov_*) echo "-fsanitize-coverage=*" ;;
	__tsan_*) echo "-fsanitize=thread" ;;
	esac
}

check_symbols() {
	header=$1
	shift
	objects=""
	while [ $# -gt 0 ] && [ "$1" != --flags ]; do
		objects="$objects $1"
		shift
	done
	[ $# -gt 0 ] && shift
	# The remaining arguments are the flags.
	seam=$(seam_symbols "$header" | sort -u)
	# shellcheck disable=SC2086
	defined=$("$NM" --defined-only $objects | awk 'NF == 3 { print $3 }' | sort -u)
	bad=""
	# shellcheck disable=SC2086
	for sym in $("$NM" -u $objects | awk 'NF == 2 { print $2 }' | sort -u); do
		if printf '%s\n' "$seam" "$defined" | grep -qxF "$sym"; then
			continue
		fi
		flag=$(compiler_symbol_flag "$sym")
		if [ "$flag" = always ]; then
			continue
		fi
		if [ -n "$flag" ]; then
			for f in "$@"; do
				# shellcheck disable=SC2254
				case "$f" in $flag) continue 2 ;; esac
			done
			bad="$bad $sym (the kernel provides it where it compiles with $flag, which these objects were not)"
			continue
		fi
		bad="$bad $sym"
	done
	if [ -n "$bad" ]; then
		echo "module objects need symbols outside the kernel seam:$bad" >&2
		exit 1
	fi
}

check_messages() {
	found=$(grep -E '(^|[[:space:]:])([Ww]arning|WARNING):' "$1" | grep -vE '^make(\[[0-9]+\])?: ' || true)
	if [ -n "$found" ]; then
		echo "the build gave $(printf '%s\n' "$found" | wc -l) warning lines (above): it is meant to give none" >&2
		exit 1
	fi
}

# Called through a pointer by the kernel: the loader, the VFS, the shim's
# file operations, the workqueue and the shim's work item.
indirect_targets="init_module cleanup_module glent_fop_open glent_fop_release glent_fop_read
glent_fop_write device_open device_release device_read device_write glent_work_run
device_bring_up_work"

check_ibt() {
	kdir=$1 ko=$2
	grep -qs '^CONFIG_X86_KERNEL_IBT=y' "$kdir/include/config/auto.conf" || return 0
	need_tools "$OBJDUMP" "$READELF"
	# "section offset name" for every function symbol.
	functions=$("$OBJDUMP" -t "$ko" | awk '$3 == "F" || $2 == "F" {
		for (i = 1; i <= NF; i++) if ($i ~ /^\./) { v = $1; sub(/^0+/, "", v);
			print $i, (v == "" ? "0" : v), $NF; break } }')
	# "section offset" for every sealed ENDBR: relocations against a section symbol.
	sealed=$("$READELF" -rW "$ko" | awk '
		/^Relocation section/ { inside = ($0 ~ /\.rela\.ibt_endbr_seal/); next }
		inside && NF >= 7 && $6 == "+" { v = $7; sub(/^0+/, "", v); print $5, (v == "" ? "0" : v) }')
	bad=""
	for name in $indirect_targets; do
		where=$(printf '%s\n' "$functions" | awk -v n="$name" '$3 == n { print $1, $2; exit }')
		if [ -z "$where" ]; then
			bad="$bad $name(missing)"
			continue
		fi
		if printf '%s\n' "$sealed" | grep -qxF "$where"; then
			bad="$bad $name(sealed)"
			continue
		fi
		if ! "$OBJDUMP" -d --disassemble="$name" "$ko" | grep -m1 -A1 "<$name>:" | grep -q endbr; then
			bad="$bad $name(no ENDBR)"
		fi
	done
	if [ -n "$bad" ]; then
		echo "$ko: functions the kernel calls through a pointer would trap under IBT:$bad" >&2
		exit 1
	fi
}

case "${1:-}" in
messages)
	check_messages "$2"
	;;
ibt)
	check_ibt "$2" "$3"
	;;
sections)
	need_tools "$READELF"
	check_sections "$2"
	;;
symbols)
	shift
	need_tools "$NM"
	check_symbols "$@"
	;;
*)
	echo "usage: $0 sections OBJ | symbols KERNEL_H OBJ... [--flags FLAG...] | messages FILE | ibt KDIR MODULE" >&2
	exit 2
	;;
esac
