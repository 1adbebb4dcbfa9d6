#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# The simulated host's build of the module's objects, refused as the Kbuild
# build refuses the real ones (glent/linux/check_objects.sh): no global
# constructors or exception tables, and no symbol but the seam's services and
# the compiler's own helpers.  These objects are position-independent, for
# the shared object the simulated loader opens, and a distribution's build
# flags may turn the stack protector on.
top=$(cd "$(dirname "$0")/.." && pwd)
check=$top/glent/linux/check_objects.sh
status=0
# CTest hands generator-expression lists over joined by ";".
# shellcheck disable=SC2046
set -- $(printf '%s\n' "$@" | tr ';' ' ')
for obj in "$@"; do
	"$check" sections "$obj" || status=1
done
"$check" symbols "$top/glent/kernel.h" "$@" --flags -fPIC -fstack-protector-strong || status=1
[ $status -eq 0 ] && echo "module objects: no constructors, no exception tables, only kernel services"
exit $status
