// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The driver core: the module's entry points and the misc character device
 * "glent", with its command and response buffers.
 */
#ifndef GLENT_GLENT_H
#define GLENT_GLENT_H

#include "kernel.h"
#include "types.h"

namespace glent {

enum {
	GLENT_MINOR = 3,      /* a fixed misc minor, not a dynamic one */
	GLENT_MSG_SIZE = 260, /* command and response buffers */
	GLENT_I2C_ANSWER = 4, /* bytes in every answer on the I2C board */
};

extern "C" {

/* Registers the device, then brings the board's link up; -GLENT_EBUSY when it cannot register. */
int init_module(void);
/* Deregisters the device. */
void cleanup_module(void);

/* One opener at a time: -GLENT_EBUSY for a second; on the UART board it marks the bring-up due
 * and queues the work item that does it. */
int device_open(glent_inode *inode, glent_file *file);
/* Lets the file go, touching nothing: a bring-up under way or queued goes on.  Always 0. */
int device_release(glent_inode *inode, glent_file *file);
/* The work item: the bring-up an open asked for, if no call has done it yet, under the lock. */
void device_bring_up_work(void);
/*
 * Read and write wait for the module's lock (behind an open's bring-up, too)
 * and give up with -GLENT_ERESTARTSYS when a signal comes first; the first
 * call after an open does the bring-up itself when the work item has not
 * begun.
 *
 * The UART board: the stored frame, its length returned (-GLENT_EPERM when len
 * is shorter).  The I2C board: one 4-byte read transaction, 4 returned
 * (-GLENT_EINVAL for a len under 4, -GLENT_EPERM when it fails).  0 with
 * neither board; -GLENT_EFAULT when the copy fails.
 */
kernel::ssize_t device_read(glent_file *filp, char glent_user *buff, kernel::size_t len,
			    kernel::loff_t *off);
/*
 * One command of at most 260 bytes: on the UART board a whole exchange, the
 * frame stored; on the I2C board one write transaction.  0 when it went,
 * -GLENT_EPERM when the exchange failed, -GLENT_EINVAL for a longer command,
 * -GLENT_EFAULT when the copy fails; 0 with neither board.
 */
kernel::ssize_t device_write(glent_file *filp, const char glent_user *buff, kernel::size_t len,
			     kernel::loff_t *off);

/* Filled by the links through the pointers that read and write hand them. */
extern uchar sc_response_msg[GLENT_MSG_SIZE];

} // extern "C"

} // namespace glent

#endif
