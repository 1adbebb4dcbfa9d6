// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * Bit-banged I2C master for the controller at 0x71 on the I2C board: SCL on
 * GPIO 2, SDA on GPIO 3, the controller's reset on GPIO 4 of the ICH9R.
 */
#ifndef GLENT_BITBANG_I2C_H
#define GLENT_BITBANG_I2C_H

#include "ich_gpio.h"
#include "types.h"

namespace glent {

extern "C" {

void smart_cookie_delay(long usec);

int bitbang_i2c_scl_high(void);
int bitbang_i2c_scl_low(void);
int bitbang_i2c_sda_high(void);
int bitbang_i2c_sda_low(void);
int bitbang_i2c_set_sda_output_dir(gpio_dir direction);
int bitbang_i2c_set_sda_output(void);
int bitbang_i2c_set_sda_input(void);
int bitbang_i2c_read_sda_bit(void);

int vask_glent_ovk_reset(void);

int bitbang_i2c_send_start(void);
int bitbang_i2c_send_stop(void);
int bitbang_i2c_write_bit(uchar bit);
uchar bitbang_i2c_read_bit(void);
uchar bitbang_i2c_read_ack(void);
int bitbang_i2c_write_byte(uchar sent_byte);
uchar bitbang_i2c_read_data(void);
int bitbang_i2c_send_ack(void);
int bitbang_i2c_send_nack(void);

int bitbang_i2c_write(char *i2c_cmd, int msg_size);
int bitbang_i2c_read(uchar *rx_buffer);

} // extern "C"

} // namespace glent

#endif
