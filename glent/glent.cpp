// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * glent: a transport between user space and the board's controller.
 *
 * One misc character device, "glent" on minor 3.  A write carries one command
 * to the controller, a read fetches its answer.  The board flags exported by
 * the host kernel choose the link:
 *   - platform_is_pelna: a 16550 at 0x2F8.  A write is a whole exchange: the
 *     command goes out and the framed response is stored before the write
 *     returns; reads hand the stored frame back without touching the link.
 *   - platform_is_sm: an I2C bus bit-banged on chipset GPIO.  A write is one
 *     I2C write transaction; a read is one 4-byte I2C read transaction.
 *
 * Only one file may be open at a time (an atomic test-and-set).  One sleeping
 * lock serialises the bring-up at load, the bring-up that every open on the
 * UART board asks for, and every read and write, so that callers sharing the
 * open file, or arriving while the load-time bring-up still runs, never
 * interleave on the wire.  Reads and writes wait for it interruptibly: a
 * caller stuck behind an exchange with a silent controller (about 1.5 s) can
 * still be killed.  The load keeps the plain lock; nothing could take a
 * signal's restart there, and the release takes no lock at all.
 *
 * The open's bring-up (the UART set up again, the controller reset: 1.3 s
 * asleep) is not done in open itself.  The kernel calls open with its misc
 * layer's lock held, and every other misc device's open, and every misc
 * registration, would wait those 1.3 s.  Open marks the bring-up as due and
 * returns; the first read or write on the file does it under the module's
 * lock before anything else, with the same sequence on the wire and the same
 * waits.  A file closed before any read or write leaves the bring-up undone:
 * nobody would use the freshly reset controller, and the next open asks for
 * it again in any case, so the close returns at once instead of sleeping
 * 1.3 s, without a signal able to cut it short.
 */
#include "glent.h"

#include "bitbang_i2c.h"
#include "ich_gpio.h"
#include "smart_cookie.h"
#include "x86_duart.h"

namespace glent {

namespace {

int Device_Open;
uchar command_msg[GLENT_MSG_SIZE];
uint resp_len;    /* valid bytes of the stored UART response; 0: none yet */
int bring_up_due; /* set by an open on the UART board, cleared by the bring-up or the release */

/* The I2C link wants the command as plain chars, as it sends them. */
char *command_bytes()
{
	return reinterpret_cast<char *>(command_msg);
}

/* Takes the command from user memory.  0, or the negative error to return. */
kernel::ssize_t take_command(const char glent_user *buff, kernel::size_t len)
{
	if (len > sizeof(command_msg))
		return -GLENT_EINVAL;
	if (kernel::copy_from_user(command_msg, buff, len) != 0)
		return -GLENT_EFAULT;
	for (uchar &b : sc_response_msg)
		b = 0;
	return 0;
}

constexpr glent_file_operations fops = {
	.owner = &__this_module,
	.open = device_open,
	.release = device_release,
	.read = device_read,
	.write = device_write,
};

glent_miscdevice mdev = {
	.minor = GLENT_MINOR,
	.name = "glent",
	.fops = &fops,
	.misc_private = nullptr,
};

/* The UART board's bring-up, at load and for every open: the port set up, the controller reset. */
void pelna_bring_up()
{
	x86_uart_init(1);
	pelna_glent_ovk_reset();
}

/*
 * The start of a read or a write: the open's bring-up, if it is still due.
 * The caller holds the module's lock.
 */
void begin_call()
{
	kernel::lock_assert_held();
	scc_link_call_begins();
	if (__atomic_exchange_n(&bring_up_due, 0, __ATOMIC_ACQ_REL) != 0)
		pelna_bring_up();
}

} // namespace

extern "C" {

uchar sc_response_msg[GLENT_MSG_SIZE];

int init_module(void)
{
	if (kernel::misc_register(&mdev) != 0) {
		kernel::printk("<4>Couldn't register misc device %d, ", mdev.minor);
		return -GLENT_EBUSY;
	}

	/* The device is reachable from here on; openers wait for the bring-up. */
	kernel::lock_guard hold;
	if (platform_is_pelna) {
		init_gpio_base();
		pelna_bring_up();
	}
	if (platform_is_sm) {
		init_gpio_base_vask();
		vask_glent_ovk_reset();
	}
	return 0;
}

void cleanup_module(void)
{
	kernel::misc_deregister(&mdev);
}

int device_open(glent_inode *, glent_file *)
{
	if (__atomic_exchange_n(&Device_Open, 1, __ATOMIC_ACQ_REL) != 0)
		return -GLENT_EBUSY;

	/* Every open on the UART board sets the port up and resets the
	 * controller, before the file's first read or write or its release. */
	if (platform_is_pelna)
		__atomic_store_n(&bring_up_due, 1, __ATOMIC_RELEASE);
	return 0;
}

int device_release(glent_inode *, glent_file *)
{
	/* Before the file is let go, so that the next open's mark stands. */
	__atomic_store_n(&bring_up_due, 0, __ATOMIC_RELEASE);
	__atomic_fetch_sub(&Device_Open, 1, __ATOMIC_RELEASE);
	return 0;
}

kernel::ssize_t device_read(glent_file *, char glent_user *buff, kernel::size_t len,
			    kernel::loff_t *)
{
	kernel::interruptible_lock_guard hold;
	if (int err = hold.status())
		return err;
	begin_call();

	if (platform_is_sm) {
		if (len < GLENT_I2C_ANSWER)
			return -GLENT_EINVAL;
		if (bitbang_i2c_read(sc_response_msg) != 0) {
			kernel::printk("<2>Glent Read Failed\n");
			return -GLENT_EPERM;
		}
		if (kernel::copy_to_user(buff, sc_response_msg, GLENT_I2C_ANSWER) != 0)
			return -GLENT_EFAULT;
		return GLENT_I2C_ANSWER;
	}

	if (platform_is_pelna) {
		if (len < resp_len)
			return -GLENT_EPERM;
		if (kernel::copy_to_user(buff, sc_response_msg, resp_len) != 0)
			return -GLENT_EFAULT;
		return resp_len;
	}

	return 0;
}

kernel::ssize_t device_write(glent_file *, const char glent_user *buff, kernel::size_t len,
			     kernel::loff_t *)
{
	kernel::interruptible_lock_guard hold;
	if (int err = hold.status())
		return err;
	begin_call();

	if (platform_is_pelna) {
		if (kernel::ssize_t err = take_command(buff, len))
			return err;
		/* A frame byte that never came is a failed exchange, not a success. */
		if (scc_process_cmd(command_msg, static_cast<ushort>(len), sc_response_msg,
				    &resp_len) != SCC_OK) {
			kernel::printk("<2>Glent Write Failed\n");
			return -GLENT_EPERM;
		}
		return 0;
	}

	if (platform_is_sm) {
		if (kernel::ssize_t err = take_command(buff, len))
			return err;
		if (bitbang_i2c_write(command_bytes(), static_cast<int>(len)) != 0) {
			kernel::printk("<2>Glent Write Failed\n");
			return -GLENT_EPERM;
		}
		return 0;
	}

	return 0;
}

} // extern "C"

} // namespace glent
