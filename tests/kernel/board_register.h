// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The guest's way to the board server's test register: configuration
 * registers 0xF8 (a line of text in, the reply out) and 0xFC (0: the line
 * worked) of a served LPC bridge, written and read through the bridge's
 * configuration file in sysfs, so that the kernel makes the configuration
 * cycles and qemu passes them to the server.  A line sets the controller's
 * fault mode or answers, clears the models' records, or asks for their
 * findings ("report": "key=value ..."), see sim/server/board_server.h.
 */
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define BOARD_REG_TEXT 0xF8
#define BOARD_REG_STATUS 0xFC
#define BRIDGE_SM 0x2916    /* the I2C board's ICH9R */
#define BRIDGE_PELNA 0x25a1 /* the UART board's 6300ESB */

/*
 * The UART board's controller takes a command as complete after an idle
 * gap on the line, or at once when its bytes are a command it was told by
 * length.  Served, every port access of the module is a round trip of 30 us
 * or more, some twenty of them per command byte, and the idle time between
 * a command's bytes grows from the 0.35 ms of the board to a millisecond
 * and more, past the controller's own gap: a test that tells the controller
 * every command it sends sets a gap that no pause between bytes reaches.
 */
#define BOARD_SCRIPTED_GAP "gap 20000"

static inline long sysfs_hex(const char *dir, const char *file)
{
	char path[512], buf[32];
	FILE *f;
	long v = -1;

	snprintf(path, sizeof(path), "%s/%s", dir, file);
	f = fopen(path, "r");
	if (!f)
		return -1;
	if (fgets(buf, sizeof(buf), f))
		v = strtol(buf, NULL, 16);
	fclose(f);
	return v;
}

/* The sysfs directory of the bridge 8086:device, in dir; 0, or -1 when there is none. */
static inline int bridge_dir(unsigned device, char *dir, size_t size)
{
	DIR *d = opendir("/sys/bus/pci/devices");
	struct dirent *e;
	int found = -1;

	if (!d)
		return -1;
	while (found && (e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		snprintf(dir, size, "/sys/bus/pci/devices/%s", e->d_name);
		if (sysfs_hex(dir, "vendor") == 0x8086 && sysfs_hex(dir, "device") == (long)device)
			found = 0;
	}
	closedir(d);
	return found;
}

/* The first I/O port of the bridge's BAR 0, or -1. */
static inline long bridge_bar0(unsigned device)
{
	char dir[300], path[400], line[128];
	unsigned long long start = 0;
	FILE *f;

	if (bridge_dir(device, dir, sizeof(dir)) != 0)
		return -1;
	snprintf(path, sizeof(path), "%s/resource", dir);
	f = fopen(path, "r");
	if (!f)
		return -1;
	if (!fgets(line, sizeof(line), f) || sscanf(line, "%llx", &start) != 1)
		start = 0;
	fclose(f);
	return start ? (long)start : -1;
}

/* A dword of the bridge's configuration space, as the kernel reads it; -1 when there is none. */
static inline long bridge_config(unsigned device, unsigned offset)
{
	char dir[300], path[400];
	unsigned int v;
	int fd;
	ssize_t n;

	if (bridge_dir(device, dir, sizeof(dir)) != 0)
		return -1;
	snprintf(path, sizeof(path), "%s/config", dir);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	n = pread(fd, &v, sizeof(v), offset);
	close(fd);
	return n == (ssize_t)sizeof(v) ? (long)v : -1;
}

/*
 * Carries out a line on the server's board behind bridge 8086:device; the
 * reply goes to reply (may be NULL).  0 when the line worked, 1 when the
 * server refused it (reply says why), -1 when there is no such bridge or its
 * configuration space cannot be written.
 */
static inline int board_command(unsigned device, const char *line, char *reply, size_t size)
{
	char dir[300], path[400];
	size_t len = strlen(line), at = 0;
	unsigned status = 1;
	int fd;

	if (reply && size)
		reply[0] = 0;
	if (bridge_dir(device, dir, sizeof(dir)) != 0)
		return -1;
	snprintf(path, sizeof(path), "%s/config", dir);
	fd = open(path, O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return -1;
	/* Four characters a dword, the last one with the terminating NUL. */
	for (;;) {
		char chunk[4] = {0, 0, 0, 0};
		size_t n = len - at < 4 ? len - at : 4;

		memcpy(chunk, line + at, n);
		if (pwrite(fd, chunk, 4, BOARD_REG_TEXT) != 4) {
			close(fd);
			return -1;
		}
		at += n;
		if (n < 4)
			break;
	}
	if (pread(fd, &status, 4, BOARD_REG_STATUS) != 4) {
		close(fd);
		return -1;
	}
	for (size_t got = 0; reply && got + 4 < size;) {
		char chunk[4];

		if (pread(fd, chunk, 4, BOARD_REG_TEXT) != 4)
			break;
		memcpy(reply + got, chunk, 4);
		got += 4;
		reply[got] = 0;
		if (memchr(chunk, 0, 4))
			break;
	}
	close(fd);
	return status == 0 ? 0 : 1;
}

/* The number after "key=" in a report, or -1 when it is not there. */
static inline double report_value(const char *report, const char *key)
{
	size_t len = strlen(key);

	for (const char *p = report; (p = strstr(p, key)); p += len)
		if ((p == report || p[-1] == ' ') && p[len] == '=')
			return strtod(p + len + 1, NULL);
	return -1;
}
