// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The kernel side of the module's seam (../kernel.h), for a real Linux kernel.
 *
 * The driver is freestanding C++ and never includes a kernel header; this
 * file does, and turns each seam service into the kernel's own call.  It
 * holds the real struct miscdevice and struct file_operations, whose entries
 * only pass the call on to the file operations the driver registered.  All
 * differences between kernel versions stay in this file and in Kbuild.
 */
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/lockdep.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/pci.h>
#include <linux/printk.h>
#include <linux/ratelimit.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <linux/workqueue.h>

#include "../kernel.h"

MODULE_LICENSE("Dual MIT/GPL");
MODULE_DESCRIPTION("Command channel to the board's controller (UART or bit-banged I2C)");
MODULE_AUTHOR("The glent developers");
MODULE_VERSION(GLENT_VERSION);
/* /dev/glent exists from boot, and its first open loads the module. */
MODULE_ALIAS_MISCDEV(3);
MODULE_ALIAS("devname:glent");

/*
 * The driver's entry points, init_module and cleanup_module in its own
 * sources, are renamed in its object for this build (see Kbuild): the
 * kernel's module_init() and module_exit() below make the symbols the loader
 * calls through a pointer, so that they keep their indirect-branch landing
 * pads on a kernel built for indirect branch tracking.
 */
int glent_init_module(void);
void glent_cleanup_module(void);

static int __init glent_init(void)
{
	return glent_init_module();
}

static void __exit glent_exit(void)
{
	glent_cleanup_module();
}

module_init(glent_init);
module_exit(glent_exit);

/* udelay() is only good for short waits; longer ones go in whole milliseconds. */
#define GLENT_UDELAY_MAX 10000

static DEFINE_MUTEX(glent_mutex);

/* The one device the driver registers; its file operations serve every call. */
static struct glent_miscdevice *glent_dev;

static int glent_fop_open(struct inode *inode, struct file *file)
{
	return glent_dev->fops->open((struct glent_inode *)inode, (struct glent_file *)file);
}

static int glent_fop_release(struct inode *inode, struct file *file)
{
	return glent_dev->fops->release((struct glent_inode *)inode, (struct glent_file *)file);
}

static ssize_t glent_fop_read(struct file *file, char __user *buff, size_t len, loff_t *off)
{
	return glent_dev->fops->read((struct glent_file *)file, (char __force *)buff, len, off);
}

static ssize_t glent_fop_write(struct file *file, const char __user *buff, size_t len, loff_t *off)
{
	return glent_dev->fops->write((struct glent_file *)file, (const char __force *)buff, len,
				      off);
}

static const struct file_operations glent_fops = {
	.owner = THIS_MODULE,
	.open = glent_fop_open,
	.release = glent_fop_release,
	.read = glent_fop_read,
	.write = glent_fop_write,
};

static struct miscdevice glent_misc = {
	.fops = &glent_fops,
};

int glent_misc_register(struct glent_miscdevice *misc)
{
	int err;

	/* The driver returns the seam's error codes to user space as they are. */
	BUILD_BUG_ON(GLENT_EPERM != EPERM);
	BUILD_BUG_ON(GLENT_EFAULT != EFAULT);
	BUILD_BUG_ON(GLENT_EBUSY != EBUSY);
	BUILD_BUG_ON(GLENT_EINVAL != EINVAL);
	BUILD_BUG_ON(GLENT_ERESTARTSYS != ERESTARTSYS);

	glent_dev = misc;
	glent_misc.minor = misc->minor;
	glent_misc.name = misc->name;
	err = misc_register(&glent_misc);
	if (err) {
		glent_dev = NULL;
		return err;
	}
	misc->misc_private = &glent_misc;
	return 0;
}

void glent_misc_deregister(struct glent_miscdevice *misc)
{
	misc_deregister(misc->misc_private);
	misc->misc_private = NULL;
	glent_dev = NULL;
}

struct glent_pci_dev *glent_pci_get_device(unsigned int vendor, unsigned int device,
					   struct glent_pci_dev *from)
{
	return (struct glent_pci_dev *)pci_get_device(vendor, device, (struct pci_dev *)from);
}

int glent_pci_read_config_dword(struct glent_pci_dev *dev, int where, uint32_t *val)
{
	struct pci_dev *pdev = (struct pci_dev *)dev;

	return pci_bus_read_config_dword(pdev->bus, pdev->devfn, where, val);
}

void glent_pci_dev_put(struct glent_pci_dev *dev)
{
	pci_dev_put((struct pci_dev *)dev);
}

uint8_t glent_inb(unsigned int port)
{
	return inb(port);
}

void glent_outb(uint8_t value, unsigned int port)
{
	outb(value, port);
}

uint32_t glent_inl(unsigned int port)
{
	return inl(port);
}

void glent_outl(uint32_t value, unsigned int port)
{
	outl(value, port);
}

void glent_udelay(unsigned long usecs)
{
	if (usecs >= GLENT_UDELAY_MAX) {
		mdelay(usecs / 1000);
		usecs %= 1000;
	}
	if (usecs)
		udelay(usecs);
}

void glent_msleep(unsigned int msecs)
{
	msleep(msecs);
}

/*
 * The module's busy-waits run in a system call; on a kernel with voluntary
 * preemption nothing else gets the CPU until the call returns or reaches a
 * point like this one.  On a fully preemptible kernel it costs nothing.
 */
void glent_cond_resched(void)
{
	cond_resched();
}

#ifdef KERN_SOH
/* A level as the driver writes it, "<N>" with N from 0 to 7. */
static int glent_log_level(const char *fmt)
{
	if (fmt[0] == '<' && fmt[1] >= '0' && fmt[1] <= '7' && fmt[2] == '>')
		return fmt[1];
	return 0;
}

/*
 * Since 3.6 the level is KERN_SOH and a digit; the text goes on unchanged.
 * A line without a line end stays open for a continuation there, and log
 * readers see it only once a later line closes it, perhaps never: such a
 * line is closed here.  The kernel keeps a record's text without its line
 * end, so the record reads exactly as the driver wrote it.  (The board's
 * 2.6.23 shows an open line at once; the older branch below leaves it be.)
 */
static void glent_vprintk(const char *fmt, va_list args)
{
	struct va_format vaf;
	va_list copy;
	int level = glent_log_level(fmt);
	size_t len = strlen(fmt);
	const char *end = len && fmt[len - 1] == '\n' ? "" : "\n";

	va_copy(copy, args);
	vaf.va = &copy;
	if (level) {
		vaf.fmt = fmt + 3;
		printk(KERN_SOH "%c%pV%s", level, &vaf, end);
	} else {
		vaf.fmt = fmt;
		printk("%pV%s", &vaf, end);
	}
	va_end(copy);
}
#else
/* Older kernels read the "<N>" prefix themselves. */
static void glent_vprintk(const char *fmt, va_list args)
{
	vprintk(fmt, args);
}
#endif

void glent_printk(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	glent_vprintk(fmt, args);
	va_end(args);
}

/*
 * What printk_ratelimited() does, with the driver's level prefix: one limit
 * for every line that comes here, as for one call site of it, at the
 * kernel's defaults (10 lines in 5 s); the kernel then logs how many it
 * dropped.  Before 2.6.27 there is only the kernel's shared limit.
 */
#ifdef DEFINE_RATELIMIT_STATE
static DEFINE_RATELIMIT_STATE(glent_log_limit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
#define glent_log_allowed() __ratelimit(&glent_log_limit)
#else
#define glent_log_allowed() printk_ratelimit()
#endif

void glent_printk_ratelimited(const char *fmt, ...)
{
	va_list args;

	if (!glent_log_allowed())
		return;
	va_start(args, fmt);
	glent_vprintk(fmt, args);
	va_end(args);
}

unsigned long glent_copy_from_user(void *to, const void *from, unsigned long n)
{
	return copy_from_user(to, (const void __user __force *)from, n);
}

unsigned long glent_copy_to_user(void *to, const void *from, unsigned long n)
{
	return copy_to_user((void __user __force *)to, from, n);
}

/*
 * The driver's one work item.  It runs on system_long_wq: the UART board's
 * controller reset sleeps 1.3 s, longer than the users of the system
 * workqueue expect a flush of it to take.  (That queue came with 2.6.36;
 * before it the system workqueue is all there is.)
 */
static void (*glent_work_fn)(void);

static void glent_work_run(struct work_struct *work)
{
	glent_work_fn();
}

static DECLARE_WORK(glent_work, glent_work_run);

void glent_init_work(void (*fn)(void))
{
	glent_work_fn = fn;
}

int glent_queue_work(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 36)
	return queue_work(system_long_wq, &glent_work);
#else
	return schedule_work(&glent_work);
#endif
}

void glent_cancel_work_sync(void)
{
	cancel_work_sync(&glent_work);
}

void glent_lock(void)
{
	mutex_lock(&glent_mutex);
}

int glent_lock_interruptible(void)
{
	if (mutex_lock_interruptible(&glent_mutex))
		return -ERESTARTSYS;
	return 0;
}

void glent_unlock(void)
{
	mutex_unlock(&glent_mutex);
}

void glent_lock_assert_held(void)
{
	lockdep_assert_held(&glent_mutex);
}
