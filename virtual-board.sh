#!/bin/bash
# SPDX-License-Identifier: MIT OR GPL-2.0
# The virtual board: a kernel of the kernel test's matrix booted under qemu
# with a board served by glent-board-server (the project's own chipset,
# I2C and controller models, over vfio-user), board_flags and glent loaded
# with that board's flags and the static glentctl in the guest; then a
# program of the host's run there, or a shell on this terminal.  --help
# says the rest; tests/kernel/kernels.sh holds the matrix, the fetching and
# building and the qemu machine, which the kernel test uses too.
set -uo pipefail

top=$(cd "$(dirname "$0")" && pwd)
kernels=6.12-amd64
# shellcheck source=tests/kernel/kernels.sh
. "$top/tests/kernel/kernels.sh"

say() { echo "virtual-board: $*" >&2; }
# The reason, and the exit status (1 unless given).
die() {
	say "$1"
	exit "${2:-1}"
}
cannot_run() { die "$1"; }

help() {
	cat <<EOF
usage: $0 [OPTIONS] sm|pelna|both|none
       $0 --faults

Boots a Linux kernel under qemu with a board served to it: the I2C board
(sm; also i2c, vask), the UART board (pelna; also uart), both, or none (the
module with neither board flag), with board_flags and glent loaded on it
and glentctl in the guest.  Then it runs PROGRAM there, or gives a shell on
this terminal; the machine ends when that does, and so does this command,
with the program's (or the shell's) exit status.

  --exec PROGRAM      copies PROGRAM into the guest and runs it there as root:
                      a static x86 program, or a script for the guest's
                      busybox sh (#!/bin/sh); anything else is refused, with
                      the reason, before anything boots
  --kernel KERNEL     the kernel, from the kernel test's matrix (default
                      6.12-amd64):
$(tr ',' ' ' <<<"$all_kernels" | fold -s -w 54 | sed 's/ *$//; s/^/                      /')
  --fault NAME[:ARG]  starts the board's controller in a fault mode, of those
                      the served board can show (--faults lists them); one
                      it cannot show is refused with the reason; no-uart
                      boots the machine without COM2; may be given again
  --vcd FILE          writes the board's lines there when the machine ends,
                      in host time since the server started
  --work DIR          the work directory and its cache (default
                      build/kernel-test, which the kernel test shares)
  --faults            lists the faults each board shows served, and ends
  -h, --help          this text

In the guest, glentctl send 01 a5 talks to /dev/glent as on the board, and
glent-guest register sm|pelna LINE to the board server's test register:
"answer 01 a5 with 11 22 33 44", "fault nack-at-byte:1", "gap 20000",
"report".  The board server's own lines (an answer it could not vouch for
is "glent-board-server: flagged: ...") come on this terminal as they
happen; when it flagged any, or failed, the exit status is not 0 even
though the program's is (3 for a flagged answer), and the last lines say
why.

The first start installs what this machine lacks, builds the board server
and the static glentctl, makes a Debian 13 root with qemu 11.1 (and, for a
Debian 13 or unstable kernel, a root to build it in), fetches the kernel
and builds the modules, saying what each step did and how long it took;
later starts reuse all of it.  It needs root (the roots are chroots).  The
sockets are made in a directory of their own (mktemp -d), which only root
can enter.  Exit status: the program's; 1 when the machine could not be
made or run; 2 for a bad option, program or fault; 3 when the board server
flagged an answer.
EOF
}

usage() {
	echo "usage: $0 [--exec PROGRAM] [--kernel KERNEL] [--fault NAME[:ARG]]... [--vcd FILE] [--work DIR] sm|pelna|both|none" >&2
	echo "       $0 --faults | --help" >&2
	exit 2
}

# An absolute path for one given relative to here.
absolute() { echo "$(cd "$(dirname "$1")" 2>/dev/null && pwd)/$(basename "$1")"; }

board="" program="" vcd="" list_faults=no
work=$top/build/kernel-test
faults=()
while [ $# -gt 0 ]; do
	case $1 in
	-h | --help) help; exit 0 ;;
	--faults) list_faults=yes; shift; continue ;;
	--exec | --kernel | --fault | --vcd | --work) [ $# -ge 2 ] || { say "$1 needs a value"; usage; } ;;
	-*) say "no option $1"; usage ;;
	esac
	case $1 in
	--exec) program=$(absolute "$2") ;;
	--kernel) kernels=$2 ;;
	--fault) faults+=("$2") ;;
	--vcd) vcd=$(absolute "$2") ;;
	--work) work=$2 ;;
	*)
		[ -z "$board" ] || { say "one board: $board, or $1"; usage; }
		board=$1
		shift
		continue
		;;
	esac
	shift 2
done
case $board in
sm | i2c | vask) board=sm ;;
pelna | uart) board=pelna ;;
both | none) ;;
"") [ $list_faults = yes ] || { say "which board: sm, pelna, both or none"; usage; } ;;
*) say "no board $board: sm, pelna, both or none"; usage ;;
esac
in_matrix "$kernels" || die "no kernel $kernels in the matrix: $(tr ',' ' ' <<<"$all_kernels")" 2
[ "$board" = none ] && [ ${#faults[@]} -gt 0 ] && die "--fault: the board none has no controller to fail" 2
arch=$(kernel_arch "$kernels")

# ---- the program ----------------------------------------------------------------

# What the guest can run: a static x86 program of its kernel's word size or
# narrower, or a script whose #! names a program the guest has (busybox's
# applets, in /bin and at their own places); a script without #! is run by
# the guest's sh.  The guest has no C library for a dynamic program.
check_program() {
	local p=$1 header interp class machine applets
	[ -e "$p" ] || die "--exec $p: no such file" 2
	[ -f "$p" ] || die "--exec $p: not a file" 2
	[ -r "$p" ] || die "--exec $p: cannot be read" 2
	header=$(head -c 4 "$p" | od -An -c | tr -d ' ')
	if [ "$header" = '177ELF' ]; then
		class=$(readelf -h "$p" 2>/dev/null | sed -n 's/^ *Class: *//p')
		machine=$(readelf -h "$p" 2>/dev/null | sed -n 's/^ *Machine: *//p')
		case $machine in
		*80386* | *X86-64*) ;;
		*) die "--exec $p: a program for ${machine:-another machine}, and the guest is x86" 2 ;;
		esac
		[ "$arch" = i386 ] && [ "$class" = ELF64 ] &&
			die "--exec $p: a 64-bit program, and the $kernels kernel runs 32-bit ones only" 2
		interp=$(readelf -lW "$p" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
		[ -z "$interp" ] ||
			die "--exec $p: dynamically linked (it asks for $interp), and the guest has no C library: link it with -static" 2
		readelf -h "$p" 2>/dev/null | grep -q 'Type: *\(EXEC\|DYN\)' ||
			die "--exec $p: an ELF file that is not a program" 2
		return 0
	fi
	if [ "$(head -c 2 "$p")" = '#!' ]; then
		read -r interp first _ < <(head -n1 "$p" | cut -c3-)
		applets=$("$(busybox_for "$arch")" --list-full | sed 's|^|/|')
		applets+=$'\n'$("$(busybox_for "$arch")" --list | sed 's|^|/bin/|')$'\n/bin/busybox'
		grep -qxF -- "$interp" <<<"$applets" ||
			die "--exec $p: a script for $interp, which the guest does not have: its user space is busybox (sh and its applets, in /bin and at their own places, such as /usr/bin/env); start it with #!/bin/sh, or give a static program" 2
		if [[ $interp == */env ]] && [ -n "${first:-}" ]; then
			"$(busybox_for "$arch")" --list | grep -qxF -- "$first" ||
				die "--exec $p: a script for $first (by $interp), which the guest does not have: its user space is busybox; start it with #!/bin/sh" 2
		fi
		return 0
	fi
	grep -qI . "$p" || die "--exec $p: neither a program nor a script" 2
}

# ---- the start, step by step ----------------------------------------------------

# A step says what it does (doing, before it starts) when there is
# something to do, and step then how long it took; steps with nothing to
# do are named together at the end.
uptodate=()
step() {
	local t0=$EPOCHREALTIME
	what=$1
	shift
	did=""
	"$@"
	if [ -n "$did" ]; then
		say "$what: done ($(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s)"
	else
		uptodate+=("$what")
	fi
}
doing() {
	did=$1
	say "$what: $did ..."
}

packages_step() {
	local packages="$build_packages $tool_packages"
	[ "$arch" = i386 ] && packages+=" $i386_packages"
	[ -n "$(kernel_build_release "$kernels")" ] && packages+=" debootstrap"
	# shellcheck disable=SC2086
	install_packages doing $packages
}

# A build from this tree: configured once, built again when its sources
# changed (its log then says it had work to do).
building() {
	[ -f "$1/build.ninja" ] || doing "configuring and building (once)"
}
built() { [ -n "$did" ] || grep -q "no work to do" "$1" || did="built again"; }

server_step() {
	building "$work/server-build"
	server=$(build_server) || die "the board server did not build (above; $work/server-build.log)"
	built "$work/server-build.log"
}

glentctl_step() {
	building "$work/glentctl-static"
	glentctl=$(build_static_glentctl) || die "the static glentctl did not build (above; $work/glentctl-build.log)"
	built "$work/glentctl-build.log"
}

qemu_step() {
	[ -x "$cache/release-trixie-qemu/usr/bin/qemu-system-x86_64" ] ||
		doing "installing it from trixie-backports into a Debian 13 root (once; debootstrap and apt-get)"
	install_qemu || die "qemu 11.1 could not be installed in its Debian 13 root (above)"
}

busybox_step() {
	[ -s "$cache/busybox-$arch" ] || doing "fetching busybox-static:$arch"
	busybox=$(busybox_for "$arch") || die "busybox-static:$arch could not be had (see $cache/apt-download.log)"
}

# The release's root to build in, made or given what builds there need.
build_root_step() {
	local rel pkg
	rel=$(kernel_build_release "$kernels")
	[ -n "$rel" ] || return 0
	for pkg in $release_root_packages; do
		dpkg-query --admindir="$cache/release-$rel/var/lib/dpkg" -W -f='${Status}\n' "$pkg" 2>/dev/null |
			grep -q "install ok installed" && continue
		doing "making the $rel root (once, debootstrap) or installing $release_root_packages there"
		prepare_release_root "$rel"
		[ -f "$work/release-$rel.skip" ] && die "$(cat "$work/release-$rel.skip")"
		return 0
	done
}

kernel_step() {
	local rel
	rel=$(kernel_build_release "$kernels")
	release=$(kernel_release "$kernels")
	[ -n "$release" ] || die "Debian's archive${rel:+ ($rel)} has no headers package matching $(kernel_pattern "$kernels")"
	[ -f "$cache/root-$release/.complete" ] ||
		doing "fetching $release (headers, kbuild, image; apt-get download) and unpacking it"
	mkdir -p "$wb"
	rm -f "$wb/skip"
	unpack_kernel "$kernels" "$wb" || die "$(cat "$wb/skip")"
	echo "$vmlinuz" >"$wb/kernel"
}

# The modules, the guest's program and the initramfs, built again only
# when what goes into them changed: the sources here, the kernel, glentctl,
# busybox.
modules_step() {
	local key root=$wb/initramfs
	key=$({
		echo "$release"
		find "$top/glent" "$top/kmod" "$here/guest.c" "$here"/*.h "$here/init" -type f | sort | xargs cat
		cat "$glentctl" "$busybox"
	} | sha256sum)
	[ -f "$wb/initrd.cpio.gz" ] && [ "$(cat "$wb/key" 2>/dev/null)" = "$key" ] && return 0
	doing "building glent.ko and board_flags.ko for $release (W=1), the guest's program and the initramfs"
	rm -rf "$wb/src" "$root" "$wb/key"
	if ! { build_modules "$kernels" "$wb" "$kdir" "$root" && build_guest "$arch" "$wb"; } >"$wb/build.log" 2>&1; then
		tail -n 25 "$wb/build.log" >&2
		die "the build for $release failed (above; $wb/build.log)"
	fi
	initramfs_base "$root" "$wb" "$busybox"
	cp "$glentctl" "$root/bin/"
	pack_initramfs "$root" "$wb/initrd.cpio.gz"
	echo "$key" >"$wb/key"
}

# ---- the run ----------------------------------------------------------------------

kernels_setup "$work"
if [ $list_faults = yes ]; then
	server=$(build_server) || die "the board server did not build (above; $work/server-build.log)"
	exec "$server" --list-faults
fi
[ "$(id -u)" -eq 0 ] || die "needs root: the board's qemu and the kernels' builds run in roots of other Debian releases (chroot); run it with sudo"
wb=$work/board-$kernels
started=$EPOCHREALTIME

step "the machine's packages" packages_step
step "the board server" server_step

# The sockets, in a directory of their own that only root may enter.
sock=$(mktemp -d -t glent-board.XXXXXX)
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$sock"' EXIT
no_uart=no
for f in ${faults[@]+"${faults[@]}"}; do
	[ "$f" = no-uart ] && no_uart=yes
done
server_args=()
devices=()
com2=(-chardev null,id=com2 -serial chardev:com2)
case $board in
sm | both)
	server_args+=(--sm "$sock/sm")
	devices+=(-device "$(vfio_device "$sock/sm" 1f.0)")
	;;
esac
case $board in
pelna | both)
	server_args+=(--pelna "$sock/pelna")
	# Both bridges: the I2C board's at 1f.0, the UART board's beside it.
	addr=1f.0
	[ "$board" = both ] && addr=1e.0
	devices+=(-device "$(vfio_device "$sock/pelna" "$addr")")
	if [ $no_uart = yes ]; then
		com2=()
	else
		# COM2 is qemu's telnet socket, which the server connects to: so a
		# break of the controller's reaches qemu's 16550.
		server_args+=(--serial "$sock/com2")
		com2=(-chardev "socket,id=com2,path=$sock/com2,server=on,wait=off,telnet=on" -serial chardev:com2)
	fi
	;;
esac
for f in ${faults[@]+"${faults[@]}"}; do
	server_args+=(--fault "$f")
done
[ -n "$vcd" ] && server_args+=(--vcd "$vcd")
if [ ${#server_args[@]} -gt 0 ]; then
	"$server" --check "${server_args[@]}" || exit 2
fi
[ -z "$program" ] || check_program "$program"

step "qemu 11.1" qemu_step
step "the static glentctl" glentctl_step
step "busybox" busybox_step
step "the kernel's build root" build_root_step
step "the kernel" kernel_step
step "the modules and the initramfs" modules_step
[ ${#uptodate[@]} -eq 0 ] || say "up to date: $(printf '%s, ' "${uptodate[@]}" | sed 's/, $//')"
say "$release with the $board board$([ ${#faults[@]} -gt 0 ] && echo ", fault ${faults[*]}"), ready after $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"

# The program, in a second archive after the built one's.
overlay=$wb/overlay
rm -rf "$overlay"
mkdir -p "$overlay/etc"
if [ -n "$program" ]; then
	cp "$program" "$overlay/etc/glent-run"
	chmod 755 "$overlay/etc/glent-run"
fi
pack_initramfs "$overlay" "$wb/overlay.cpio.gz"
cat "$wb/initrd.cpio.gz" "$wb/overlay.cpio.gz" >"$wb/board-initrd.cpio.gz"

cpu=$(cpu_of)
rm -f "$wb/report"
if [ ${#server_args[@]} -gt 0 ]; then
	# The server and qemu on one CPU: a port access is then a switch
	# between the two, 30 us, not a wake-up across CPUs.  Its lines come
	# on this terminal as it writes them, and into its log.
	taskset -c "$cpu" "$server" --once "${server_args[@]}" --report "$wb/report" 2> >(tee "$wb/server.log" >&2) &
	server_pid=$!
	for s in "$sock"/sm "$sock"/pelna; do
		case " ${server_args[*]} " in
		*" $s "*)
			wait_for_socket "$s" "$server_pid" && continue
			wait "$server_pid"
			die "the board server ended before qemu started, with status $? (above)"
			;;
		esac
	done
fi
if [ -t 0 ] && [ -z "$program" ]; then
	console=(-chardev stdio,id=con,signal=off -serial chardev:con)
else
	console=(-serial stdio)
fi
rm -f "$wb/exit"
run_qemu=(taskset -c "$cpu" "${qemu_root[@]}" run "${work_binds[@]}" --bind "$sock" --)
machine "$arch" "$wb" "$wb/board-initrd.cpio.gz" "glent_board=$board" \
	"${console[@]}" "${com2[@]}" "${devices[@]}" \
	-chardev "file,id=exit,path=$wb/exit" -device isa-debugcon,iobase=0x402,chardev=exit 2>"$wb/qemu.log"
qemu_status=$?

server_status=0
if [ -n "$server_pid" ]; then
	for _ in $(seq 100); do
		kill -0 "$server_pid" 2>/dev/null || break
		sleep 0.1
	done
	kill "$server_pid" 2>/dev/null
	wait "$server_pid"
	server_status=$?
	server_pid=""
fi
[ -s "$wb/report" ] && sed 's/^/virtual-board: the board server found: /' "$wb/report" >&2
[ -n "$vcd" ] && [ -s "$vcd" ] && say "the board's lines are in $vcd"

# The program's status, then what else went wrong.
ended=$(tail -n1 "$wb/exit" 2>/dev/null)
status=0
case $qemu_status:$ended in
33:status\ *)
	status=${ended#status }
	say "the $([ -n "$program" ] && echo program || echo shell) ended with status $status"
	;;
33:modules-not-loaded) say "glent did not load in the guest (its line above)"; status=1 ;;
0:*) say "the guest rebooted or powered off, which ends the machine" ;;
*)
	sed 's/^/virtual-board: qemu: /' "$wb/qemu.log" >&2
	say "qemu ended with status $qemu_status"
	status=1
	;;
esac
flagged=$(grep -o 'flagged=[0-9]*' "$wb/report" 2>/dev/null | awk -F= '{ n += $2 } END { print n + 0 }')
case $server_status in
0 | 143) ;;
3) say "the board server flagged $([ "$flagged" -gt 0 ] && echo "$flagged answer(s)" || echo answers) it could not vouch for (the lines \"flagged:\" above)"
	[ "$status" -eq 0 ] && status=3 ;;
*) say "the board server failed with status $server_status (its lines above)"
	[ "$status" -eq 0 ] && status=1 ;;
esac
exit "$status"
