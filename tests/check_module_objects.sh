#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Fails when a module object holds what a kernel's module loader cannot take:
# global constructors, exception tables, or references to anything but the
# kernel services of glent/kernel.h and the few helpers a kernel provides (the
# stack protector's failure call is __stack_chk_fail_local in i386 PIC code).
status=0
# CTest hands generator-expression lists over joined by ";".
set -- $(printf '%s\n' "$@" | tr ';' ' ')
for obj in "$@"; do
	sections=$(readelf -SW "$obj" | grep -oE '\.(init_array|ctors|eh_frame|gcc_except_table)\b' | sort -u)
	if [ -n "$sections" ]; then
		echo "$obj: forbidden sections: $sections"
		status=1
	fi
	undefined=$(nm -u "$obj" | awk '{print $2}' |
		grep -vE '^(glent_[a-z_]+|platform_is_(pelna|sm)|__this_module|mem(set|cpy|move)|__stack_chk_fail(_local)?|__(asan|ubsan|sanitizer|tsan)_.*|_GLOBAL_OFFSET_TABLE_)$')
	# Calls between the module's own files are resolved when they link.
	for sym in $undefined; do
		if ! nm --defined-only "$@" | awk '{print $3}' | grep -qx "$sym"; then
			echo "$obj: undefined symbol outside the kernel services: $sym"
			status=1
		fi
	done
done
[ $status -eq 0 ] && echo "module objects: no constructors, no exception tables, only kernel services"
exit $status
