// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The seam between the driver and its host kernel.
 *
 * The module reaches the kernel through these declarations and nothing else:
 * misc device registration, PCI configuration reads, x86 port I/O, busy-waits
 * and sleeps, a rescheduling point, printk and its rate-limited form, the
 * checked user copies, one sleeping lock, one work item, and the two board
 * flags that the host kernel exports.  Two
 * hosts implement them: the C shim in glent/linux/ (a real kernel) and the
 * simulated host in sim/host/.
 *
 * This header is valid C and C++ so that the shim can include it beside the
 * kernel's own headers; every name is prefixed so that nothing collides with
 * the kernel's.  It needs only the compiler's freestanding headers.
 */
#ifndef GLENT_KERNEL_H
#define GLENT_KERNEL_H

#if defined(__KERNEL__) && !defined(__cplusplus)
/* The C shim, beside the kernel's headers: the kernel's own fixed-width types. */
#include <linux/types.h>
#define GLENT_KERNEL_C_SHIM 1
#else
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel's own widths on both i386 and x86-64. */
typedef __SIZE_TYPE__ glent_size_t;
typedef __PTRDIFF_TYPE__ glent_ssize_t;
typedef long long glent_loff_t;

/* Marks a pointer into user memory: never dereference it, copy through it. */
#define glent_user

/* Error codes as the kernel numbers them. */
enum {
	GLENT_EPERM = 1,
	GLENT_EFAULT = 14,
	GLENT_EBUSY = 16,
	GLENT_EINVAL = 22,
	/* A wait cut short by a signal: the kernel restarts the call or fails it with EINTR. */
	GLENT_ERESTARTSYS = 512,
};

/* Opaque to the module: the host's own records. */
struct glent_inode;
struct glent_file;
struct glent_pci_dev;

/* The module's record of itself, as the loader knows it (THIS_MODULE). */
struct glent_module;
#ifndef GLENT_KERNEL_C_SHIM /* the shim sees the kernel's own declaration */
extern struct glent_module __this_module;
#endif

struct glent_file_operations {
	struct glent_module *owner;
	int (*open)(struct glent_inode *inode, struct glent_file *file);
	int (*release)(struct glent_inode *inode, struct glent_file *file);
	glent_ssize_t (*read)(struct glent_file *filp, char glent_user *buff, glent_size_t len,
			      glent_loff_t *off);
	glent_ssize_t (*write)(struct glent_file *filp, const char glent_user *buff,
			       glent_size_t len, glent_loff_t *off);
};

struct glent_miscdevice {
	int minor;
	const char *name;
	const struct glent_file_operations *fops;
	void *misc_private; /* the misc layer's; empty until registered */
};

/* Misc character devices. 0: registered and reachable; nonzero: nothing registered. */
int glent_misc_register(struct glent_miscdevice *misc);
void glent_misc_deregister(struct glent_miscdevice *misc);

/* PCI: a counted reference to the first device matching vendor:device after
 * from (NULL: from the start), or NULL.  Give it back with glent_pci_dev_put. */
struct glent_pci_dev *glent_pci_get_device(unsigned int vendor, unsigned int device,
					   struct glent_pci_dev *from);
int glent_pci_read_config_dword(struct glent_pci_dev *dev, int where, uint32_t *val);
void glent_pci_dev_put(struct glent_pci_dev *dev);

/* x86 port I/O: one access each, in program order. */
uint8_t glent_inb(unsigned int port);
void glent_outb(uint8_t value, unsigned int port);
uint32_t glent_inl(unsigned int port);
void glent_outl(uint32_t value, unsigned int port);

/* A busy-wait of at least usecs; never sleeps. */
void glent_udelay(unsigned long usecs);
/* A sleep of at least msecs, in process context. */
void glent_msleep(unsigned int msecs);
/* Lets another runnable task have the CPU, if one is due, before going on;
 * process context only, never with anything but the module's lock held. */
void glent_cond_resched(void);

/* The kernel log; a leading "<N>" gives the level. */
void glent_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The same, as printk_ratelimited() gives it: at most 10 lines in 5 s (the
 * kernel's defaults), shared by every line logged through it; the kernel says
 * how many it dropped. */
void glent_printk_ratelimited(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Bytes not copied: 0 when all were. */
unsigned long glent_copy_from_user(void *to, const void glent_user *from, unsigned long n);
unsigned long glent_copy_to_user(void glent_user *to, const void *from, unsigned long n);

/* The module's one sleeping lock (a mutex); never taken in atomic context.
 * glent_lock_interruptible: 0 with the lock held, or -GLENT_ERESTARTSYS,
 * without it, when a signal came for the caller while it waited. */
void glent_lock(void);
int glent_lock_interruptible(void);
void glent_unlock(void);
/* The rule "the caller holds the module's lock", checked: lockdep's check in
 * a real kernel (a warning, where lockdep is built in), a fatal error in the
 * simulated host. */
void glent_lock_assert_held(void);

/* The module's one work item: fn runs in a kernel thread, in process context
 * (it may sleep and take the module's lock), once for every glent_queue_work
 * that finds it not pending, and never twice at once.  glent_init_work before
 * the first glent_queue_work.  glent_queue_work: 1 when it was queued, 0 when
 * it was still pending.  glent_cancel_work_sync: a run that has not begun is
 * taken back, one under way waited for; never with the module's lock held. */
void glent_init_work(void (*fn)(void));
int glent_queue_work(void);
void glent_cancel_work_sync(void);

/* The host kernel's board flags: nonzero marks the board of that type. */
extern int platform_is_pelna;
extern int platform_is_sm;

#ifdef __cplusplus
} /* extern "C" */

/* The same services under the kernel's names, for the module's C++ code. */
namespace kernel {

using size_t = glent_size_t;
using ssize_t = glent_ssize_t;
using loff_t = glent_loff_t;

inline int misc_register(glent_miscdevice *m)
{
	return glent_misc_register(m);
}

inline void misc_deregister(glent_miscdevice *m)
{
	glent_misc_deregister(m);
}

inline glent_pci_dev *pci_get_device(unsigned int vendor, unsigned int device, glent_pci_dev *from)
{
	return glent_pci_get_device(vendor, device, from);
}

inline int pci_bus_read_config_dword(glent_pci_dev *dev, int where, uint32_t *val)
{
	return glent_pci_read_config_dword(dev, where, val);
}

inline void pci_dev_put(glent_pci_dev *dev)
{
	glent_pci_dev_put(dev);
}

inline uint8_t inb(unsigned int port)
{
	return glent_inb(port);
}

inline void outb(uint8_t value, unsigned int port)
{
	glent_outb(value, port);
}

inline uint32_t inl(unsigned int port)
{
	return glent_inl(port);
}

inline void outl(uint32_t value, unsigned int port)
{
	glent_outl(value, port);
}

inline void udelay(unsigned long usecs)
{
	glent_udelay(usecs);
}

inline void msleep(unsigned int msecs)
{
	glent_msleep(msecs);
}

inline void cond_resched()
{
	glent_cond_resched();
}

inline void lock_assert_held()
{
	glent_lock_assert_held();
}

/* The seam's own symbols under the kernel's names, so that every call's format is checked. */
void printk(const char *fmt, ...) __asm__("glent_printk") __attribute__((format(printf, 1, 2)));
void printk_ratelimited(const char *fmt, ...) __asm__("glent_printk_ratelimited")
	__attribute__((format(printf, 1, 2)));

inline void init_work(void (*fn)(void))
{
	glent_init_work(fn);
}

inline bool queue_work()
{
	return glent_queue_work() != 0;
}

inline void cancel_work_sync()
{
	glent_cancel_work_sync();
}

inline unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	return glent_copy_from_user(to, from, n);
}

inline unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	return glent_copy_to_user(to, from, n);
}

/* Holds the module's lock for one scope. */
class lock_guard {
public:
	lock_guard() { glent_lock(); }

	~lock_guard() { glent_unlock(); }

	lock_guard(const lock_guard &) = delete;
	lock_guard &operator=(const lock_guard &) = delete;
};

/* The same for a caller that a signal may call off while it waits: check
 * status() first, 0 when the lock is held, else the error to return. */
class interruptible_lock_guard {
public:
	interruptible_lock_guard() : status_(glent_lock_interruptible()) {}

	~interruptible_lock_guard()
	{
		if (status_ == 0)
			glent_unlock();
	}

	int status() const { return status_; }

	interruptible_lock_guard(const interruptible_lock_guard &) = delete;
	interruptible_lock_guard &operator=(const interruptible_lock_guard &) = delete;

private:
	int status_;
};

} // namespace kernel
#endif /* __cplusplus */

#endif /* GLENT_KERNEL_H */
