#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Builds the Debian packages from the tree (dpkg-buildpackage -us -uc -b),
# checks them with lintian, installs them as a user would
# (apt-get install ./*.deb), runs the installed glentctl and checks that DKMS
# built the module for the installed kernel headers, then purges them and
# checks that nothing is left behind.  Installs what it needs itself (as root,
# or through sudo); works on a fresh Debian 12.
#   scripts/debian-packages.sh [--keep DIR]   DIR: where to leave the .debs
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
keep=
if [ "${1:-}" = --keep ]; then
	keep=${2:?--keep DIR}
fi
if [ "$(id -u)" -ne 0 ]; then
	SUDO=sudo
else
	SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
apt="apt-get -o DPkg::Lock::Timeout=600"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
say() { echo "debian-packages: $*" >&2; }
fail() {
	say "FAILED: $*"
	exit 1
}

say "installing the tools and the build dependencies"
$SUDO $apt update -qq
$SUDO $apt install -y -qq --no-install-recommends dpkg-dev fakeroot lintian git >/dev/null

# The tree as it is checked out (tracked files), away from the checkout:
# dpkg-buildpackage writes the packages into the parent directory.
mkdir "$work/src"
git -C "$top" ls-files -z | (cd "$top" && tar -c --null -T -) | tar -x -C "$work/src"
cd "$work/src"
$SUDO $apt build-dep -y -qq ./ >/dev/null

say "building"
dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1 || {
	tail -n 60 "$work/build.log" >&2
	fail "dpkg-buildpackage"
}
cd "$work"
ls ./*.deb

say "lintian"
lintian --fail-on error --info ./*.changes || fail "lintian reports errors"

# Headers of Debian's kernel for this architecture, for DKMS to build against.
case $(dpkg --print-architecture) in
amd64) headers=linux-headers-amd64 ;;
i386) headers=linux-headers-686-pae ;;
*) headers= ;;
esac
if [ -n "$headers" ]; then
	$SUDO $apt install -y -qq --no-install-recommends "$headers" >/dev/null
fi

say "installing the packages"
$SUDO $apt install -y -qq ./*.deb >"$work/install.log" 2>&1 || {
	cat "$work/install.log" >&2
	fail "apt-get install ./*.deb"
}
version=$(dpkg-query -W -f='${Version}' glent-dkms)

say "the installed glentctl"
/usr/bin/glentctl --version
out=$(/usr/bin/glentctl --sim pelna send 01 a5) || fail "glentctl --sim pelna send 01 a5: $out"
printf '%s\n' "$out"
case $out in *"write 01 a5: ok"*"trailer"*) ;; *) fail "no exchange in the output" ;; esac
getent group glent >/dev/null || fail "no glent group"
[ -f /usr/lib/udev/rules.d/60-glent.rules ] || fail "no udev rule"
man -w glent.4 >/dev/null 2>&1 || [ -f /usr/share/man/man4/glent.4.gz ] || fail "no glent(4)"

say "dkms status"
status=$(dkms status glent)
printf '%s\n' "$status"
if [ -n "$headers" ]; then
	built=$(ls -d /usr/src/linux-headers-*-"${headers#linux-headers-}" 2>/dev/null | sed 's|.*/linux-headers-||' | head -n1)
	printf '%s\n' "$status" | grep -q "^glent/$version, $built, .*: installed" ||
		fail "DKMS has not installed glent/$version for $built"
	for ko in glent board_flags; do
		ls /lib/modules/"$built"/updates/dkms/$ko.ko* >/dev/null 2>&1 || fail "no $ko.ko for $built"
	done
fi

say "purging"
$SUDO $apt purge -y -qq glent-dkms glentctl >/dev/null
left=$(ls -d /usr/src/glent-* /var/lib/dkms/glent /lib/modules/*/updates/dkms/glent.ko* \
	/lib/modules/*/updates/dkms/board_flags.ko* /usr/bin/glentctl /usr/lib/*/glent 2>/dev/null || true)
[ -z "$left" ] || fail "left behind: $left"

if [ -n "$keep" ]; then
	mkdir -p "$keep"
	cp ./*.deb ./*.changes ./*.buildinfo "$keep"/
fi
say "ok: built, lintian-clean of errors, installed, run, built by DKMS, purged"
