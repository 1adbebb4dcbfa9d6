# SPDX-License-Identifier: MIT OR GPL-2.0
# shellcheck shell=bash
# The kernels of the kernel test's matrix and what it takes to boot one with
# glent in it, for the two commands that do: the kernel test
# (tests/kernel/run) and the virtual board (virtual-board.sh), which source
# this file.  Which kernels there are and where each is built; the machine's
# packages and the roots of other releases; fetching and unpacking a kernel
# and building the modules for it; the parts of the guest's initramfs that
# every boot has; the board server, the static glentctl and the qemu that
# the boards are served with; and the qemu machine itself.
#
# The sourcing script sets top (the tree) and kernels (a comma-separated
# list from the matrix), calls kernels_setup WORK once its options are
# read, and defines cannot_run REASON, which install_packages calls when the
# machine lacks what it needs and cannot be given it.

here=$top/tests/kernel
all_kernels="6.1-686,6.1-rt-686-pae,6.1-amd64,6.1-rt-amd64,6.12-amd64,6.12-rt-amd64"
all_kernels+=",6.12+deb13-amd64,6.12+deb13-rt-amd64,7.3+deb13-amd64,7.3+deb13-rt-amd64,7.x+deb14-amd64"

# The work directory (made), its cache of downloads and roots, and what a
# root of another release must see of them.  The cache may be a link to
# another checkout's, whose downloads and roots it shares: the commands in
# a root see the work directory and, where it is not inside that, the
# cache where it really is.
kernels_setup() {
	mkdir -p "$1/cache"
	work=$(cd "$1" && pwd)
	cache=$(cd -P "$work/cache" && pwd)
	work_binds=(--bind "$work")
	[[ $cache == "$work"/* ]] || work_binds+=(--bind "$cache")
	# The Debian 13 root whose qemu 11.1 (from trixie-backports) has the
	# vfio-user client that the served bridges need.
	qemu_root=("$here/release-root" --cache "$cache" --name trixie-qemu trixie)
}

# ---- the matrix ------------------------------------------------------------------

in_matrix() { [[ ",$all_kernels," == *",$1,"* ]]; }

# A kernel of the matrix: its dpkg architecture and the pattern of its
# headers package, whose newest version is taken.
kernel_arch() {
	case "$1" in
	*-686 | *-686-pae) echo i386 ;;
	*) echo amd64 ;;
	esac
}

kernel_pattern() {
	case "$1" in
	6.1-*) echo "^linux-headers-6\.1\.0-[0-9]+-${1#6.1-}\$" ;;
	6.12-*) echo "^linux-headers-6\.12\.[0-9]+\+deb12-${1#6.12-}\$" ;;
	6.12+deb13-*) echo "^linux-headers-6\.12\.[0-9]+\+deb13-${1#6.12+deb13-}\$" ;;
	7.3+deb13-*) echo "^linux-headers-7\.3\.[0-9]+\+deb13-${1#7.3+deb13-}\$" ;;
	7.x+deb14-*) echo "^linux-headers-7\.[0-9]+\.[0-9]+\+deb14-${1#7.x+deb14-}\$" ;;
	esac
}

# The root of another release a kernel is built in (none: this machine).
kernel_build_release() {
	case "$1" in
	*+deb13-*) echo trixie ;;
	*+deb14-*) echo sid ;;
	esac
}

# Runs a command where KERNEL is built: in its release's root (with the
# work directory at its own path there), or here.
in_build_root() {
	local rel
	rel=$(kernel_build_release "$1")
	shift
	if [ -n "$rel" ]; then
		"$here/release-root" --cache "$cache" "$rel" run "${work_binds[@]}" -- "$@"
	else
		"$@"
	fi
}

# The newest release of a matrix kernel that Debian's archive has, e.g.
# 6.12.122+deb12-rt-amd64, as the package lists of its build root know it.
kernel_release() {
	in_build_root "$1" apt-cache search --names-only "$(kernel_pattern "$1")" 2>/dev/null | awk '{ print $1 }' |
		sed 's/^linux-headers-//' | sort -V | tail -n1
}

# The releases whose roots the kernels of the list are built in.
build_releases() {
	local k
	for k in ${kernels//,/ }; do
		kernel_build_release "$k"
	done | sort -u
}

# ---- what the machine needs --------------------------------------------------------

# What every build needs on this machine, whatever boots it.
build_packages="make gcc binutils kmod cpio gzip pahole xz-utils zstd"
# What builds the board server and the static glentctl.
tool_packages="cmake ninja-build libcli11-dev"
# The 686 kernels' module and guest programs.
i386_packages="gcc-multilib g++-multilib libc6-dev-i386"

# What every build in a release's root needs beside what the kernel's
# headers ask for (kernel-root installs that): make, kmod's depmod for the
# install, xz for the modules that the install compresses, perl with its
# Pod::Usage for the kernel-doc that W=1 runs up to 6.12, and binutils for
# the plain "as" that GCC runs: the compiler packages of trixie-backports'
# and unstable's kernels bring only the prefixed x86_64-linux-gnu-as.
release_root_packages="make kmod xz-utils perl binutils"

missing_packages() {
	local pkg
	for pkg in "$@"; do
		dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q "install ok installed" || printf '%s ' "$pkg"
	done
}

need_i386() {
	local k
	for k in ${kernels//,/ }; do
		[ "$(kernel_arch "$k")" = i386 ] && return 0
	done
	return 1
}

# Installs the packages named that are missing, and the i386 architecture
# where a kernel of the list needs it; "what: ..." goes to $1, a function
# that says what is installed (or nothing, with :).
install_packages() {
	local say=$1 missing update=no
	shift
	missing=$(missing_packages "$@")
	if need_i386 && ! dpkg --print-foreign-architectures | grep -qx i386; then
		[ "$(id -u)" -ne 0 ] && cannot_run "needs root to add the i386 architecture to dpkg (for the 686 kernels)"
		dpkg --add-architecture i386 || cannot_run "cannot add the i386 architecture to dpkg"
		update=yes
	fi
	[ -z "$missing" ] && [ $update = no ] && return 0
	if [ "$(id -u)" -ne 0 ]; then
		cannot_run "needs root to install: $missing"
	fi
	# apt-get waits for the scripts' other installs (CI runs some beside this).
	# shellcheck source=scripts/apt.sh
	. "$top/scripts/apt.sh"
	$apt update -qq >"$work/apt.log" 2>&1 || cannot_run "apt-get update failed (see $work/apt.log)"
	[ -z "$missing" ] && return 0
	"$say" "installing $missing"
	# shellcheck disable=SC2086
	$apt install -y -qq --no-install-recommends $missing >>"$work/apt.log" 2>&1 ||
		cannot_run "apt-get install failed (see $work/apt.log)"
}

# Fetches NAME[:ARCH] into the cache (once) from the archive where KERNEL
# is built, and prints the file's path; kernel-root fetches each package
# that is taken from Debian's archive.
fetch() {
	local rel
	rel=$(kernel_build_release "$1")
	"$here/kernel-root" ${rel:+--in "$rel"} --fetch "$cache" "$2" 2>>"$cache/apt-download.log"
}

# A static busybox for an architecture, unpacked once.
busybox_for() {
	local arch=$1 deb out=$cache/busybox-$1
	if [ ! -s "$out" ]; then
		deb=$(fetch "" "busybox-static:$arch") || return 1
		dpkg-deb --fsys-tarfile "$deb" | tar -xO ./bin/busybox >"$out.part" && mv "$out.part" "$out" || return 1
		chmod +x "$out"
	fi
	echo "$out"
}

# Makes (once) and updates a release's root with what every build there
# needs; the reason it cannot be had goes to $work/release-REL.skip, for
# each kernel built there to report.
prepare_release_root() {
	local rel=$1
	rm -f "$work/release-$rel.skip"
	# shellcheck disable=SC2086
	if ! "$here/release-root" --cache "$cache" "$rel" install $release_root_packages \
		>/dev/null 2>"$work/release-$rel.log"; then
		{ echo "the $rel root to build in could not be made:"; cat "$work/release-$rel.log"; } >"$work/release-$rel.skip"
	fi
}

# ---- the tools built from this tree, and qemu --------------------------------------

# Each builds (again, when something changed) into the work directory and
# prints the program; on failure the last lines of its log go to standard
# error.
build_server() {
	local dir=$work/server-build
	if ! { { [ -f "$dir/build.ninja" ] || cmake -S "$top" -B "$dir" -G Ninja -DGLENT_TESTS=OFF -DGLENT_MAN=OFF; } &&
		cmake --build "$dir" --target glent-board-server -j4; } >"$work/server-build.log" 2>&1; then
		tail -n 25 "$work/server-build.log" >&2
		return 1
	fi
	echo "$dir/glent-board-server"
}

build_static_glentctl() {
	local dir=$work/glentctl-static
	if ! { { [ -f "$dir/build.ninja" ] || cmake -S "$top" -B "$dir" --preset static; } &&
		cmake --build "$dir" --target glentctl -j4; } >"$work/glentctl-build.log" 2>&1; then
		tail -n 25 "$work/glentctl-build.log" >&2
		return 1
	fi
	echo "$dir/tools/glentctl"
}

# qemu 11.1 in its Debian 13 root, installed there once.
install_qemu() {
	[ -x "$cache/release-trixie-qemu/usr/bin/qemu-system-x86_64" ] && return 0
	if ! "${qemu_root[@]}" install -t trixie-backports qemu-system-x86 >/dev/null 2>"$work/release-root.log"; then
		cat "$work/release-root.log" >&2
		return 1
	fi
}

# ---- one kernel ----------------------------------------------------------------------

arch_qemu() { [ "$1" = i386 ] && echo qemu-system-i386 || echo qemu-system-x86_64; }
arch_cpu() { [ "$1" = i386 ] && echo qemu32,+smep,+smap || echo qemu64,+smep,+smap; }
arch_cflag() { [ "$1" = i386 ] && echo -m32 || echo -m64; }

# Kernel k's newest release, unpacked into the cache: sets release, kdir
# (its headers) and vmlinuz.  The reason it cannot be had goes to w/skip.
unpack_kernel() {
	local k=$1 w=$2 rel out
	rel=$(kernel_build_release "$k")
	if [ -n "$rel" ] && [ -f "$work/release-$rel.skip" ]; then
		cp "$work/release-$rel.skip" "$w/skip"
		return 1
	fi
	release=$(kernel_release "$k")
	if [ -z "$release" ]; then
		echo "Debian's archive${rel:+ ($rel)} has no headers package matching $(kernel_pattern "$k") (for $(kernel_arch "$k"))" >"$w/skip"
		return 1
	fi
	if ! out=$("$here/kernel-root" ${rel:+--in "$rel"} "$cache" "$release" "$(kernel_arch "$k")" 2>"$w/fetch.log"); then
		{ echo "the packages of $release could not be had:"; cat "$w/fetch.log"; } >"$w/skip"
		return 1
	fi
	kdir=$(sed -n 1p <<<"$out")
	vmlinuz=$(sed -n 2p <<<"$out")
}

# glent.ko and board_flags.ko from the sources as DKMS lays them out in
# w/src, built for kernel k's headers kdir with the kernel's extra warnings
# on (in its release's root, if it has one; the build fails on any
# warning), and installed into the initramfs root with depmod.
build_modules() {
	local k=$1 w=$2 kdir=$3 root=$4
	make -s -C "$top/glent/linux" dkms-source DKMS_DIR="$w/src" &&
		in_build_root "$k" make -C "$w/src/glent/linux" KDIR="$kdir" W=1 &&
		in_build_root "$k" make -C "$w/src/glent/linux" KDIR="$kdir" INSTALL_MOD_PATH="$root" install
}

# The guest's program (tests/kernel/guest.c), static, for arch, as w/glent-guest.
build_guest() { gcc "$(arch_cflag "$1")" -static -O2 -Wall -o "$2/glent-guest" "$here/guest.c"; }

# What every guest's initramfs root has: busybox as its shell and modprobe,
# the init script, the guest's program, and the modules built in w/src in
# lib/glent.
initramfs_base() {
	local root=$1 w=$2 busybox=$3
	mkdir -p "$root/bin" "$root/sbin" "$root/dev" "$root/proc" "$root/sys" "$root/lib/glent"
	cp "$busybox" "$root/bin/busybox"
	ln -sf busybox "$root/bin/sh"
	ln -sf ../bin/busybox "$root/sbin/modprobe"
	cp "$here/init" "$root/init"
	cp "$w/glent-guest" "$root/bin/"
	cp "$w/src/glent/linux/glent.ko" "$w/src/kmod/board_flags/board_flags.ko" "$root/lib/glent/"
}

# A directory as a gzipped initramfs archive.
pack_initramfs() { (cd "$1" && find . | cpio -o -H newc --quiet | gzip -1) >"$2"; }

# ---- the machine -----------------------------------------------------------------

# The CPUs this run may use, one a line.
allowed_cpus() {
	local list part
	list=$(taskset -pc $$ 2>/dev/null | sed 's/.*: //')
	[ -n "$list" ] || list=0-$(($(nproc) - 1))
	for part in ${list//,/ }; do
		if [[ $part == *-* ]]; then
			seq "${part%-*}" "${part#*-}"
		else
			echo "$part"
		fi
	done
}

# The CPU that a boot's qemu and board server share: the one of its slot
# among the kernels that run side by side (the kernel test's slot), so that
# two boots running at once never share one while another is free.
cpu_of() {
	local cpus
	mapfile -t cpus < <(allowed_cpus)
	echo "${cpus[$((${slot:-0} % ${#cpus[@]}))]}"
}

# Ends the process pid once it has gone quiet: waits up to 10 s.
reap() {
	local pid=$1
	[ -n "$pid" ] || return 0
	for _ in $(seq 100); do
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.1
	done
	kill "$pid" 2>/dev/null
	wait "$pid" 2>/dev/null
}

# Waits up to 10 s for a socket at path; false sooner when the process pid
# (if given) has ended first.
wait_for_socket() {
	for _ in $(seq 100); do
		[ -S "$1" ] && return 0
		[ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null && return 1
		sleep 0.1
	done
	return 1
}

# The vfio-user device of a bridge served on socket path, at slot addr.
# qemu posts a BAR write by default, going on before the server has it;
# the models would then see a GPIO write only when the server next runs,
# after the serial bytes the guest sent behind it.  Every write is a round
# trip here, so the models see each access when the guest makes it.
vfio_device() {
	echo "{\"driver\":\"vfio-user-pci\",\"socket\":{\"path\":\"$1\",\"type\":\"unix\"},\"addr\":\"$2\",\"x-no-posted-writes\":true}"
}

# Kernel k's machine, from its work directory w: under TCG with SMEP and
# SMAP, one CPU, the exit port the guest ends it with, initrd, and the words
# of append on the kernel's command line; the console, COM2 and the devices,
# in that order, are the rest of the arguments.  It runs through the command
# words of the caller's run_qemu (a time limit, a CPU, the root qemu comes
# from).  A reboot ends the machine, unless qemu_reboot is emptied.
qemu_reboot=(-no-reboot)
machine() {
	local arch=$1 w=$2 initrd=$3 append=$4
	shift 4
	"${run_qemu[@]}" "$(arch_qemu "$arch")" -accel tcg -cpu "$(arch_cpu "$arch")" -m 256M -smp 1 \
		-nodefaults -display none "${qemu_reboot[@]}" -monitor none "$@" \
		-device isa-debug-exit,iobase=0xf4,iosize=0x04 \
		-kernel "$(cat "$w/kernel")" -initrd "$initrd" \
		-append "console=ttyS0 panic=-1 pnpacpi=off 8250.nr_uarts=1 quiet $append"
}
