# SPDX-License-Identifier: MIT OR GPL-2.0
# The module's objects, one per subsystem: the driver core and the links it
# drives.  Kbuild includes this file (glent/linux/Kbuild) and CMake reads the
# same two lines (CMakeLists.txt), so a new file of the module is named here
# only.  Keep each list on one line.
glent-core := glent.o
glent-links := ich_gpio.o bitbang_i2c.o x86_duart.o smart_cookie.o
