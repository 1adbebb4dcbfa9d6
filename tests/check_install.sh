#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Installs the build into a scratch prefix, moves the prefix elsewhere, and
# runs the moved glentctl on a simulated board: it must find its simulated
# host and module relative to itself, and $GLENT_MODULE_DIR must override that.
#   check_install.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$cmake" --install "$build" --prefix "$scratch/first" >/dev/null
mv "$scratch/first" "$scratch/moved"
p=$scratch/moved

fail() { echo "check_install: $*" >&2; exit 1; }
for f in bin/glentctl lib/udev/rules.d/60-glent.rules lib/sysusers.d/glent.conf \
	share/bash-completion/completions/glentctl; do
	[ -f "$p/$f" ] || fail "not installed: $f"
done
[ -n "$(find "$p" -path '*/glent/modules/glent.so')" ] || fail "not installed: lib/glent/modules/glent.so"
if grep -q '^GLENT_MAN:BOOL=ON' "$build/CMakeCache.txt"; then
	[ -f "$p/share/man/man1/glentctl.1" ] && [ -f "$p/share/man/man4/glent.4" ] || fail "man pages not installed"
fi

out=$("$p/bin/glentctl" --sim pelna send 01 a5) || fail "moved glentctl failed: $out"
case $out in *"write 01 a5: ok"*) ;; *) fail "moved glentctl did not run the exchange: $out" ;; esac

if GLENT_MODULE_DIR=$scratch/none "$p/bin/glentctl" --sim pelna send 01 >/dev/null 2>"$scratch/err"; then
	fail "GLENT_MODULE_DIR=$scratch/none still loaded a module"
fi
grep -q "$scratch/none/glent.so" "$scratch/err" || fail "the load error does not name GLENT_MODULE_DIR's path: $(cat "$scratch/err")"
echo "installed, moved and run from $p"
