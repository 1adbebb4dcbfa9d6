#!/bin/sh
# Refuses C++ objects that the kernel's module loader could not take as they are.
#
#   check_objects.sh sections OBJ
#       no global constructors (.init_array, .ctors: the loader runs none) and
#       no exception tables (.eh_frame, .gcc_except_table);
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

case "${1:-}" in
sections)
	check_sections "$2"
	;;
symbols)
	shift
	check_symbols "$@"
	;;
*)
	echo "usage: $0 sections OBJ | symbols KERNEL_H OBJ..." >&2
	exit 2
	;;
esac
