// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * Chipset GPIO: the register block of the LPC bridge's GPIO function, found
 * through the bridge's GPIOBASE register, and line control for the two
 * chipsets: the 6300ESB (two register groups, GPIO 0 to 63) on the UART board
 * and the ICH9R (group zero, GPIO 0 to 31) on the I2C board.
 */
#ifndef GLENT_ICH_GPIO_H
#define GLENT_ICH_GPIO_H

#include "types.h"

namespace glent {

/*
 * Held in an int, as C holds them: callers may pass any value (a state
 * other than GPIO_HI drives low), and without the fixed type a value
 * outside the enumerators would not be one the type can hold.
 */
enum gpio_state : int { GPIO_LOW = 0, GPIO_HI = 1 };

enum gpio_dir : int { GPIO_OUT = 0, GPIO_IN = 1 };

enum gpio_grp : int { GROUP_ZERO = 0, GROUP_ONE = 1 };

extern "C" {

/* I/O port base of the GPIO block; 0 while unknown. */
extern ulong gpio_base;

/*
 * gpio_base found through the bridge's GPIOBASE: the 6300ESB's (8086:25A1)
 * or the ICH9R's (8086:2916).  Left as it was, with a line in the log, when
 * the bridge or a usable GPIOBASE is not there.
 */
void init_gpio_base(void);
void init_gpio_base_vask(void);
/* gpio_base. */
ulong get_gpio_base(void);

/*
 * Both groups of the 6300ESB, masked by the lines it has: 0 when the line is
 * a GPIO output at state; 1, touching nothing, without a block or (logged)
 * for a line it lacks, and (logged) for an input-only line, which stays
 * selected for GPIO.
 */
int gpio_control(uchar gpio_bit, gpio_state state);

/* The rest are for group zero only, gpio_bit taken mod 32, and fail (1) only without a block. */
/* The line a GPIO output at state. */
int gpio_controlz(uchar gpio_bit, gpio_state state);
/* The line a GPIO input or output; no level is written. */
int gpio_directionz(uchar gpio_bit, gpio_dir direction);
/* rd_wr 1 (read) only: the level in *data, then the line an input; 1 for any other rd_wr. */
int gpio_read_writez(uchar gpio_bit, uchar rd_wr, volatile ulong *data);
/* Reads only: 0 and an input's level in *data; 1, nothing stored, when the line is no input. */
int gpio_input_levelz(uchar gpio_bit, volatile ulong *data);

} // extern "C"

} // namespace glent

#endif
