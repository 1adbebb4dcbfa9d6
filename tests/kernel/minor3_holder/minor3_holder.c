// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * Holds misc minor 3 so that the kernel test can watch glent.ko's load fail
 * on a taken minor.  The device does nothing: it only has to be registered.
 */
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>

static const struct file_operations holder_fops = {
	.owner = THIS_MODULE,
};

static struct miscdevice holder = {
	.minor = 3,
	.name = "minor3-holder",
	.fops = &holder_fops,
};

static int __init holder_init(void)
{
	return misc_register(&holder);
}

static void __exit holder_exit(void)
{
	misc_deregister(&holder);
}

module_init(holder_init);
module_exit(holder_exit);
MODULE_DESCRIPTION("Takes misc minor 3 for the glent kernel test");
MODULE_LICENSE("Dual MIT/GPL");
