#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# The C and C++ of the tree in one format: clang-format 14 with the
# top-level .clang-format, and glent/.clang-format for the module, which
# keeps the kernel's style.  One version, because another clang-format
# lays out the same file differently.
#   scripts/format.sh           rewrites every file it would change
#   scripts/format.sh --check   changes nothing; names each file it would
#                               change, and fails if there is one
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
check=0
case "${1-}" in
--check) check=1 ;;
"") ;;
-h | --help)
	sed -n '3,9s/^# \{0,1\}//p' "$0"
	exit 0
	;;
*)
	echo "format.sh: unknown argument $1 (see --help)" >&2
	exit 2
	;;
esac
"$top/scripts/deps.sh" format
cd "$top"

files() {
	if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
		git ls-files -- '*.c' '*.h' '*.cpp'
	else
		find bench glent kmod sim tests tools -name '*.c' -o -name '*.h' -o -name '*.cpp'
	fi
}

if [ "$check" -eq 0 ]; then
	files | xargs clang-format-14 -i
	exit 0
fi
status=0
for f in $(files); do
	if ! clang-format-14 "$f" | cmp -s - "$f"; then
		echo "format: $f is not in the tree's format (scripts/format.sh rewrites it)" >&2
		status=1
	fi
done
[ "$status" -eq 0 ] && echo "format: every C and C++ file in the tree's format" >&2
exit "$status"
