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
	GLENT_MINOR = 3,     /* a fixed misc minor, not a dynamic one */
	GLENT_MSG_SIZE = 260, /* command and response buffers */
	GLENT_I2C_ANSWER = 4, /* bytes in every answer on the I2C board */
};

extern "C" {

int init_module(void);
void cleanup_module(void);

int device_open(glent_inode *inode, glent_file *file);
int device_release(glent_inode *inode, glent_file *file);
kernel::ssize_t device_read(glent_file *filp, char glent_user *buff, kernel::size_t len,
			    kernel::loff_t *off);
kernel::ssize_t device_write(glent_file *filp, const char glent_user *buff,
			     kernel::size_t len, kernel::loff_t *off);

/* Filled by the links through the pointers that read and write hand them. */
extern uchar sc_response_msg[GLENT_MSG_SIZE];

} // extern "C"

} // namespace glent

#endif
