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

void init_gpio_base(void);      /* 6300ESB, LPC bridge 8086:25A1 */
void init_gpio_base_vask(void); /* ICH9R, LPC bridge 8086:2916 */
ulong get_gpio_base(void);

/* Two groups, masked: 0 when the line is a GPIO output at state, 1 when refused. */
int gpio_control(uchar gpio_bit, gpio_state state);

/* Group zero only, gpio_bit taken mod 32. */
int gpio_controlz(uchar gpio_bit, gpio_state state);
int gpio_directionz(uchar gpio_bit, gpio_dir direction);
int gpio_read_writez(uchar gpio_bit, uchar rd_wr, volatile ulong *data);
/* Reads only: 0 and the level of a GPIO input; 1 when the line is not one. */
int gpio_input_levelz(uchar gpio_bit, volatile ulong *data);

} // extern "C"

} // namespace glent

#endif
