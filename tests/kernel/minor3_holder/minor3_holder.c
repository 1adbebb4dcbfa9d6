// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * Holds misc minor 3 so that the kernel test can watch glent.ko's load fail
 * on a taken minor.  The device does nothing: it only has to be registered.
 * With minor=255 (a dynamic minor) and another name it is just some other
 * misc device, whose opens the test times while /dev/glent is being opened.
 */
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

static int minor = 3;
module_param(minor, int, 0444);
MODULE_PARM_DESC(minor, "the misc minor to register (255: any free one)");

static char *name = "minor3-holder";
module_param(name, charp, 0444);
MODULE_PARM_DESC(name, "the device's name under /dev");

static const struct file_operations holder_fops = {
	.owner = THIS_MODULE,
};

static struct miscdevice holder = {
	.fops = &holder_fops,
};

static int __init holder_init(void)
{
	holder.minor = minor;
	holder.name = name;
	return misc_register(&holder);
}

static void __exit holder_exit(void) { misc_deregister(&holder); }

module_init(holder_init);
module_exit(holder_exit);
MODULE_DESCRIPTION("Takes misc minor 3 for the glent kernel test");
MODULE_LICENSE("Dual MIT/GPL");
