#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Builds the Debian packages from the tree (dpkg-buildpackage -us -uc -b),
# checks them with lintian, installs them as a user would
# (apt-get install ./*.deb), runs the installed glentctl and checks that DKMS
# built (and, with openssl, signed) the module for the installed kernel
# headers, then purges them and checks that nothing is left behind.  Installs
# what it needs itself (as root, or through sudo); works on a fresh Debian 12.
#   scripts/debian-packages.sh [--keep DIR] [--fresh-root]
#     --keep DIR     where to leave the .debs
#     --fresh-root   install and check them in a new minimal root of this
#                    machine's Debian release (debootstrap, from the Debian
#                    archive that apt uses here) instead of on this machine,
#                    so that nothing the build installed can stand in for a
#                    missing dependency: as root, with mounts allowed;
#                    about 170 MB fetched
#   scripts/debian-packages.sh --release trixie [--keep DIR]
#     the same for Debian 13, from a Debian 12 machine: the packages built
#     and checked with lintian in a new minimal root of Debian 13 (its
#     debhelper, DKMS and lintian), then installed and checked in another,
#     fresh one, where DKMS builds the module for Debian 13's kernel and, once
#     trixie-backports' linux-headers-amd64 is installed too, for the
#     backports' kernel; as root, with mounts allowed (the roots are made by
#     tests/kernel/release-root, in a scratch directory); about 600 MB fetched
#   scripts/debian-packages.sh --check-debs DIR [--backports-kernel]
#     the install, the checks and the purge alone, with the .debs in DIR, on
#     the system it runs on (the fresh roots run this); --backports-kernel:
#     the headers of the release's backports kernel as well
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
self=$top/scripts/$(basename "$0")
keep=
fresh=
debs=
target=
backports_kernel=
while [ $# -gt 0 ]; do
	case $1 in
	--keep) keep=${2:?--keep DIR}; shift ;;
	--fresh-root) fresh=y ;;
	--release) target=${2:?--release NAME}; shift ;;
	--check-debs) debs=${2:?--check-debs DIR}; shift ;;
	--backports-kernel) backports_kernel=y ;;
	-h | --help) sed -n '3,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
	*) echo "debian-packages: unknown argument $1" >&2; exit 2 ;;
	esac
	shift
done
# Beside this script, in the tree and in the roots it is copied into.
. "$(dirname "$0")/apt.sh"
say() { echo "debian-packages: $*" >&2; }
fail() {
	say "FAILED: $*"
	exit 1
}

# The kernel release whose headers a headers meta-package brought.
headers_release() {
	dpkg-query -W -f='${Depends}' "$1" | tr ',' '\n' | sed -n 's/^ *linux-headers-\([0-9][^ ]*\).*/\1/p' | head -n1
}

# Installs the .debs in $1 with apt, with Debian's kernel headers for this
# architecture (and, with $2, those of the release's backports kernel),
# checks what they installed, purges them and checks that they left nothing.
check_debs() {
	cd "$1"
	case $(dpkg --print-architecture) in
	amd64) headers=linux-headers-amd64 ;;
	i386) headers=linux-headers-686-pae ;;
	*) headers= ;;
	esac

	say "installing the packages${headers:+ and $headers}"
	$SUDO $apt install -y -qq ./*.deb $headers >install.log 2>&1 || {
		cat install.log >&2
		fail "apt-get install ./*.deb $headers"
	}
	version=$(dpkg-query -W -f='${Version}' glent-dkms)
	kernels=
	[ -n "$headers" ] && { kernels=$(headers_release "$headers"); [ -n "$kernels" ] || fail "$headers names no kernel headers"; }
	if [ -n "${2:-}" ] && [ -n "$headers" ]; then
		# As a user adds the backports' kernel: its image and headers
		# meta-packages from there, with DKMS installed already.  (From 7.x
		# the headers no longer bring the image, and DKMS leaves depmod
		# alone for a kernel whose image is not installed.)
		# shellcheck disable=SC1091
		backports=$(. /etc/os-release && echo "$VERSION_CODENAME")-backports
		image=$(echo "$headers" | sed 's/^linux-headers-/linux-image-/')
		say "installing $image and $headers from $backports"
		$SUDO $apt install -y -qq -t "$backports" "$image" $headers >>install.log 2>&1 || {
			cat install.log >&2
			fail "apt-get install -t $backports $image $headers"
		}
		newer=$(headers_release "$headers")
		if [ -z "$newer" ] || [ "$newer" = "$kernels" ]; then
			fail "$backports has no newer kernel than $kernels"
		fi
		kernels="$kernels $newer"
	fi

	say "the installed glentctl"
	[ "$(/usr/bin/glentctl -V)" = "glentctl $version" ] || fail "glentctl -V: $(/usr/bin/glentctl -V)"
	out=$(/usr/bin/glentctl --sim pelna send 01 a5) || fail "glentctl --sim pelna send 01 a5: $out"
	printf '%s\n' "$out"
	case $out in *"write 01 a5: ok"*"trailer"*) ;; *) fail "no exchange in the output" ;; esac
	getent group glent >/dev/null || fail "no glent group"
	grep -q 'GROUP="glent"' /usr/lib/udev/rules.d/60-glent.rules || fail "no udev rule"
	if command -v man >/dev/null; then
		for page in "1 glentctl" "4 glent"; do
			# shellcheck disable=SC2086
			man $page 2>&1 | grep -q '^NAME' || fail "man $page: $(man $page 2>&1 | head -n 3)"
		done
	else
		for page in man1/glentctl.1.gz man4/glent.4.gz; do
			[ -f /usr/share/man/$page ] || fail "no /usr/share/man/$page"
		done
	fi
	completion=/usr/share/bash-completion/completions/glentctl
	[ -f $completion ] || fail "no bash completion"
	if [ -f /usr/share/bash-completion/bash_completion ] && command -v bash >/dev/null; then
		# What a user's Tab offers after "glentctl --sim ", the completion
		# found as bash-completion finds it.
		offered=$(bash -c '. /usr/share/bash-completion/bash_completion
			_completion_loader glentctl
			COMP_WORDS=(glentctl --sim ""); COMP_CWORD=2
			COMP_LINE="glentctl --sim "; COMP_POINT=${#COMP_LINE}
			_glentctl glentctl "" --sim; echo "${COMPREPLY[*]}"')
		case " $offered " in *" pelna "*" sm "*) ;; *) fail "completion of --sim offers '$offered'" ;; esac
	fi

	say "dkms status"
	status=$($SUDO dkms status glent)
	printf '%s\n' "$status"
	for built in $kernels; do
		printf '%s\n' "$status" | grep -q "^glent/$version, $built, .*: installed" ||
			fail "DKMS has not installed glent/$version for $built"
		signed=
		for ko in glent board_flags; do
			ls /lib/modules/"$built"/updates/dkms/$ko.ko* >/dev/null 2>&1 || fail "no $ko.ko for $built"
			# With openssl (recommended), DKMS signs them for Secure Boot.
			if command -v openssl >/dev/null; then
				[ -n "$($SUDO modinfo -k "$built" -F signer $ko)" ] || fail "DKMS has not signed $ko.ko for $built"
				signed=" and signed"
			fi
		done
		grep -q '^glent glent c10:3$' /lib/modules/"$built"/modules.devname ||
			fail "no /dev/glent in modules.devname of $built"
		say "DKMS built, installed$signed glent.ko and board_flags.ko for $built; modules.devname lists /dev/glent"
	done

	say "purging"
	$SUDO $apt purge -y -qq glent-dkms glentctl >/dev/null
	left=$(ls -d /usr/src/glent-* /var/lib/dkms/glent /lib/modules/*/updates/dkms/glent.ko* \
		/lib/modules/*/updates/dkms/board_flags.ko* /usr/bin/glentctl /usr/lib/*/glent \
		/usr/share/glentctl /usr/lib/udev/rules.d/60-glent.rules /usr/lib/sysusers.d/glent.conf \
		$completion /usr/share/man/man1/glentctl.1.gz /usr/share/man/man4/glent.4.gz 2>/dev/null || true)
	[ -z "$left" ] || fail "left behind: $left"
	! grep -qs glent /lib/modules/*/modules.dep || fail "depmod still lists glent"
	cd - >/dev/null
}

if [ -n "$debs" ]; then
	check_debs "$debs" "$backports_kernel"
	say "ok: installed, run, built by DKMS, purged"
	exit 0
fi

# At most six jobs for the build and its tests.
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

work=$(mktemp -d)
# The roots' mounts live in their commands' own mount namespaces
# (tests/kernel/release-root run), so none is left to reach through.
trap '$SUDO rm -rf --one-file-system "$work"' EXIT
roots="$SUDO $top/tests/kernel/release-root --cache $work"

# Installs the .debs in $work, with man-db and bash-completion as a user's
# fresh system would have them, into the fresh root of release $1 (named
# check) and runs the checks there; $2: --backports-kernel or nothing.
check_in_fresh_root() {
	$roots --name check "$1" install man-db bash-completion >/dev/null || fail "no man-db or bash-completion in the $1 root"
	$SUDO mkdir "$work/release-check/debs"
	$SUDO cp "$work"/*.deb "$self" "$top/scripts/apt.sh" "$work/release-check/debs/"
	# shellcheck disable=SC2086
	$roots --name check "$1" run -- sh "/debs/$(basename "$self")" --check-debs /debs ${2:-} ||
		fail "the checks in the fresh $1 root"
}

# The tree as it is checked out (tracked files), away from the checkout:
# dpkg-buildpackage writes the packages into the parent directory.
copy_tree() {
	mkdir "$work/src"
	git -C "$top" ls-files -z | (cd "$top" && tar -c --null -T -) | tar -x -C "$work/src"
}

# Leaves the packages in $work in DIR of --keep.
keep_debs() {
	if [ -n "$keep" ]; then
		mkdir -p "$keep"
		cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$keep"/
	fi
}

# --release: the build, lintian and the checks, each in a root of that
# release.  Both roots come from one debootstrap: the check's root is a copy
# of it as it was made, untouched by what the build installs.
in_release() {
	case $target in
	trixie) ;;
	*) fail "--release takes trixie (Debian 13); this machine's own release is checked without it" ;;
	esac
	[ "$(id -u)" -eq 0 ] || fail "--release needs root (debootstrap, chroot and mounts)"
	say "making a fresh $target root with debootstrap"
	$roots --name check "$target" >/dev/null || fail "no $target root"
	cp -a "$work/release-check" "$work/release-build"
	say "installing $target's tools and the build dependencies in a copy of it"
	$roots --name build "$target" install dpkg-dev fakeroot lintian >/dev/null || fail "no $target tools"
	copy_tree
	in_build() { $roots --name build "$target" run --bind "$work" --cd "$work/src" -- "$@"; }
	in_build apt-get -o DPkg::Lock::Timeout=600 build-dep -y -qq ./ >"$work/build-dep.log" 2>&1 || {
		tail -n 30 "$work/build-dep.log" >&2
		fail "apt-get build-dep in the $target root"
	}

	say "building with $target's tools"
	in_build dpkg-buildpackage -us -uc -b -J"$jobs" >"$work/build.log" 2>&1 || {
		tail -n 60 "$work/build.log" >&2
		fail "dpkg-buildpackage in the $target root"
	}
	ls "$work"/*.deb
	# shellcheck disable=SC2016
	say "lintian ($(in_build dpkg-query -W -f='${Version}' lintian), $target's)"
	in_build lintian --allow-root --fail-on error --info "$work"/*.changes || fail "lintian reports errors"
	keep_debs

	check_in_fresh_root "$target" --backports-kernel
	say "ok: built and lintian-clean of errors in a $target root, installed in a fresh one, run, built by DKMS for its kernel and its backports' kernel, purged"
	exit 0
}

say "installing the tools and the build dependencies"
$SUDO $apt update -qq
if [ -n "$target" ]; then
	$SUDO $apt install -y -qq --no-install-recommends git debootstrap >/dev/null
	in_release
fi
$SUDO $apt install -y -qq --no-install-recommends dpkg-dev fakeroot lintian git >/dev/null

copy_tree
cd "$work/src"
$SUDO $apt build-dep -y -qq ./ >/dev/null

say "building"
dpkg-buildpackage -us -uc -b -J"$jobs" >"$work/build.log" 2>&1 || {
	tail -n 60 "$work/build.log" >&2
	fail "dpkg-buildpackage"
}
cd "$work"
ls ./*.deb

say "lintian"
lintian --fail-on error --info ./*.changes || fail "lintian reports errors"
keep_debs

if [ -z "$fresh" ]; then
	mkdir "$work/debs"
	cp ./*.deb "$work/debs/"
	check_debs "$work/debs"
	say "ok: built, lintian-clean of errors, installed, run, built by DKMS, purged"
	exit 0
fi

# A minimal root of this machine's release, from the Debian archive that
# apt uses here (with its updates, security and backports suites).
# shellcheck disable=SC1091
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
say "making a fresh $release root with debootstrap"
$roots --name check "$release" >/dev/null || fail "no fresh $release root"
check_in_fresh_root "$release"
say "ok: built, lintian-clean of errors, installed in a fresh $release root, run, built by DKMS, purged"
