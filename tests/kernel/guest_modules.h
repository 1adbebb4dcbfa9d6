// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The guest programs' way to the test's modules: a module file of the
 * module directory loaded with finit_module, and a module removed without
 * waiting for its users (O_NONBLOCK, as rmmod does), so that a module still
 * held shows as EAGAIN instead of hanging the guest.
 */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Loads DIR/FILE with PARAMS: 0, or the errno of the open or the load. */
static inline int load_module_file(const char *dir, const char *file, const char *params)
{
	char path[512];
	int fd, err = 0;

	snprintf(path, sizeof(path), "%s/%s", dir, file);
	fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	if (syscall(SYS_finit_module, fd, params, 0) != 0)
		err = errno;
	close(fd);
	return err;
}

/* Removes the module NAME: 0, or the errno. */
static inline int unload_module(const char *name)
{
	return syscall(SYS_delete_module, name, O_NONBLOCK) == 0 ? 0 : errno;
}
