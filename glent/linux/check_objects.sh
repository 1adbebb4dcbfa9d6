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
#       driver) starts with ENDBR and is not listed in .ibt_endbr_seal, whose
#       ENDBRs the module loader overwrites;
#   check_objects.sh symbols KERNEL_H OBJ...
#       every symbol the objects need and do not define among themselves is a
#       service of the seam declared in KERNEL_H, memset/memcpy, or a helper
#       that the kernel's own code generation calls (mcount entry, stack
#       protector, retpoline and return thunks, sanitizer hooks).  A libgcc
#       routine such as __udivdi3 (64-bit division on i386) is refused: the
#       kernel does not export it.
set -eu
NM=${NM:-nm}
READELF=${READELF:-readelf}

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

check_symbols() {
	header=$1
	shift
	seam=$(seam_symbols "$header" | sort -u)
	defined=$("$NM" --defined-only "$@" | awk 'NF == 3 { print $3 }' | sort -u)
	bad=""
	for sym in $("$NM" -u "$@" | awk 'NF == 2 { print $2 }' | sort -u); do
		case "$sym" in
		memset | memcpy) continue ;;
		__fentry__ | __stack_chk_fail | __stack_chk_guard) continue ;;
		__x86_indirect_thunk_* | __x86_return_thunk) continue ;;
		__asan_* | __ubsan_handle_* | __sanitizer_cov_* | __tsan_*) continue ;;
		esac
		if printf '%s\n' "$seam" "$defined" | grep -qxF "$sym"; then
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

# Called through a pointer by the kernel: the loader, the VFS, the shim's file operations.
indirect_targets="init_module cleanup_module glent_fop_open glent_fop_release glent_fop_read
glent_fop_write device_open device_release device_read device_write"

check_ibt() {
	kdir=$1 ko=$2
	grep -qs '^CONFIG_X86_KERNEL_IBT=y' "$kdir/include/config/auto.conf" || return 0
	OBJDUMP=${OBJDUMP:-objdump}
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
	check_sections "$2"
	;;
symbols)
	shift
	check_symbols "$@"
	;;
*)
	echo "usage: $0 sections OBJ | symbols KERNEL_H OBJ... | messages FILE | ibt KDIR MODULE" >&2
	exit 2
	;;
esac
