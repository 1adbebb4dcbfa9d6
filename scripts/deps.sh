#!/bin/sh
# SPDX-License-Identifier: MIT OR GPL-2.0
# Installs the Debian packages that a purpose needs, where they are missing.
#   scripts/deps.sh build      compilers, CMake, Ninja, GoogleTest, CLI11, scdoc, libedit (glentctl's
#                              line editing, found through pkg-config), nlohmann-json (its tests'
#                              JSON reader)
#   scripts/deps.sh bench      + Google Benchmark
#   scripts/deps.sh analysis   + clang, cppcheck, clang-tidy, 32-bit libraries, clang-format
#   scripts/deps.sh format     + clang-format 14, which lays out the tree
#   scripts/deps.sh test       + sigrok-cli, which decodes the traces in the tests,
#                              bash-completion, which runs glentctl's completion in them, and
#                              make, which runs the module's Kbuild wrapper in its checks
set -eu

want="g++ cmake ninja-build libgtest-dev libgmock-dev libcli11-dev scdoc libedit-dev pkg-config nlohmann-json3-dev"
for purpose in "$@"; do
	case "$purpose" in
	build) ;;
	bench) want="$want libbenchmark-dev" ;;
	analysis) want="$want clang libclang-rt-14-dev clang-tidy cppcheck g++-multilib clang-format-14" ;;
	format) want="$want clang-format-14" ;;
	test) want="$want sigrok-cli bash-completion make" ;;
	*) echo "deps.sh: unknown purpose $purpose" >&2; exit 2 ;;
	esac
done

missing=""
for pkg in $want; do
	dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0

echo "installing:$missing" >&2
. "$(dirname "$0")/apt.sh"
$SUDO $apt update -qq
# shellcheck disable=SC2086
$SUDO $apt install -y -qq --no-install-recommends $missing >/dev/null
