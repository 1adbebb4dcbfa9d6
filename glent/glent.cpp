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
 * open file, or arriving while a bring-up still runs, never interleave on
 * the wire.  Reads and writes wait for it interruptibly: a caller stuck
 * behind an exchange with a silent controller (about 1.5 s) or behind a
 * controller's reset (1.3 s) can still be killed.  The load and the work
 * item keep the plain lock; nothing could take a signal's restart there,
 * and the release takes no lock at all.
 *
 * Every open on the UART board sets the UART up again and resets the
 * controller (1.3 s asleep), but not in open itself: the kernel calls open
 * with its misc layer's lock held, and every other misc device's open, and
 * every misc registration, would wait those 1.3 s.  Open marks the bring-up
 * due and queues the module's work item, which does it at once in a kernel
 * thread, under the module's lock, and returns.  The file's first read or
 * write then waits for the lock behind it; one that comes before the
 * kernel thread has begun takes the lock first and does the bring-up itself,
 * and the work item finds nothing left to do.  Either way each open gives
 * one bring-up, with the same sequence on the wire and the same waits, and
 * no two overlap.  The release touches no hardware: a reset under way runs
 * to its end, so that an open and a close (glentctl reopen) reset the
 * controller too.
 *
 * An open while the previous file's reset still runs marks the bring-up due
 * again and queues the work item again: the reset under way ends as it
 * began, and a whole one follows it, which the new file's first call waits
 * for.  Not EBUSY, which would refuse a close followed by an open; and not
 * a reset cut short and begun again, which would give the controller a
 * shorter pulse or start-up than it is made for, and need a sleep that an
 * open could cut short.  An open that comes while the work item is queued
 * and not yet begun shares its reset, which still comes after both opens.
 * Unload takes back a bring-up that has not begun (nobody can use it, and
 * the next load resets the controller anyway) and waits for one under way,
 * before the module goes.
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
int bring_up_due; /* set by an open on the UART board, taken by whoever does the bring-up */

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
 * The start of a read or a write, and the work item's run: the open's
 * bring-up, if it is still due.  The caller holds the module's lock.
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
	kernel::init_work(device_bring_up_work);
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
	/* No open can queue it again: the device is gone, and the kernel lets
	 * no call into a module that is going. */
	kernel::cancel_work_sync();
}

int device_open(glent_inode *, glent_file *)
{
	if (__atomic_exchange_n(&Device_Open, 1, __ATOMIC_ACQ_REL) != 0)
		return -GLENT_EBUSY;

	/* Every open on the UART board sets the port up and resets the
	 * controller, in the work item or in the file's first call. */
	if (platform_is_pelna) {
		__atomic_store_n(&bring_up_due, 1, __ATOMIC_RELEASE);
		(void)kernel::queue_work();
	}
	return 0;
}

int device_release(glent_inode *, glent_file *)
{
	/* A bring-up that the open set going runs to its end. */
	__atomic_fetch_sub(&Device_Open, 1, __ATOMIC_RELEASE);
	return 0;
}

void device_bring_up_work(void)
{
	kernel::lock_guard hold;
	begin_call();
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
