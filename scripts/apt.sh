# SPDX-License-Identifier: MIT OR GPL-2.0
# Sourced (". scripts/apt.sh") by the scripts that install Debian packages:
# root runs apt-get itself, anyone else through sudo; nothing asks a
# question; and an apt that another run holds is waited for.
#   $SUDO   "sudo", or empty as root
#   $apt    apt-get, waiting up to ten minutes for the package lock, and
#           for any other apt-get of these scripts
if [ "$(id -u)" -ne 0 ]; then
	SUDO=sudo
else
	SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
# Another apt may hold dpkg's lock for a while (a packaging run, CI's
# stages side by side): apt-get waits for that one, but "apt-get update"
# fails at once on the package lists' lock.  So each apt-get of these
# scripts also waits for the others', on the directory of dpkg's database.
apt="flock -w 600 /var/lib/dpkg apt-get -o DPkg::Lock::Timeout=600"
