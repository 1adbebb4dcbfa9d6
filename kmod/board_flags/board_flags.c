// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The two board flags that the boards' own kernels export, for a kernel that
 * lacks them: platform_is_pelna (the 16550-attached controller) and
 * platform_is_sm (the I2C-attached controller), set once at load from the
 * parameters of the same names and read-only afterwards.  Load it before
 * glent.ko:  insmod board_flags.ko platform_is_pelna=1
 */
#include <linux/export.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

int platform_is_pelna;
EXPORT_SYMBOL(platform_is_pelna);
module_param(platform_is_pelna, int, 0444);
MODULE_PARM_DESC(platform_is_pelna, "nonzero on the board whose controller sits behind the UART at 0x2F8");

int platform_is_sm;
EXPORT_SYMBOL(platform_is_sm);
module_param(platform_is_sm, int, 0444);
MODULE_PARM_DESC(platform_is_sm, "nonzero on the board whose controller sits on the GPIO I2C bus");

MODULE_DESCRIPTION("Board flags for kernels that do not export them");
MODULE_LICENSE("Dual MIT/GPL");
