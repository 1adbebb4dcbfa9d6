# SPDX-License-Identifier: MIT OR GPL-2.0
# Sourced (". scripts/apt.sh") by the scripts that install Debian packages:
# root runs apt-get itself, anyone else through sudo; nothing asks a
# question; and an apt that another run holds is waited for.
#   $SUDO   "sudo", or empty as root
#   $apt    apt-get, waiting up to ten minutes for the package lock
if [ "$(id -u)" -ne 0 ]; then
	SUDO=sudo
else
	SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
# Another apt may hold the lock for a while (CI steps, a packaging run).
apt="apt-get -o DPkg::Lock::Timeout=600"
