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

/*
 * Unless said otherwise, a function returns 0 when every step was made and 1
 * when the GPIO layer refused one (no GPIO block known), which ends it there.
 */
extern "C" {

/* A busy-wait of usec microseconds: the kernel's udelay. */
void smart_cookie_delay(long usec);

/* --- lines --- */

/* Drives SCL or SDA to that level, then waits for it to settle (100 us). */
int bitbang_i2c_scl_high(void);
int bitbang_i2c_scl_low(void);
int bitbang_i2c_sda_high(void);
int bitbang_i2c_sda_low(void);
/* Turns SDA's pin output or input, writing no level: an output drives what GP_LVL holds. */
int bitbang_i2c_set_sda_output_dir(gpio_dir direction);
/* SDA driven again, at the level last written. */
int bitbang_i2c_set_sda_output(void);
/* SDA let go (its pin an input); a refusal is logged. */
int bitbang_i2c_set_sda_input(void);
/* The level on SDA, 0 or 1, SDA already an input; 0xFF, logged, when it cannot be read. */
int bitbang_i2c_read_sda_bit(void);

/* Pulses the controller's reset (100 us low, 10 ms to start up); always 1. */
int vask_glent_ovk_reset(void);

/* --- framing --- */

/* START from the idle bus, a device holding SDA low clocked free first.  Out: SCL high, SDA low. */
int bitbang_i2c_send_start(void);
/* STOP, then SDA let go: the idle bus.  The step that fails is logged. */
int bitbang_i2c_send_stop(void);
/* One clock with SDA at bit's lowest bit.  Out: SCL low, SDA still driven. */
int bitbang_i2c_write_bit(uchar bit);
/* One clock with SDA let go, sampled while SCL is high: 0, 1, or 0xFF (logged) on failure. */
uchar bitbang_i2c_read_bit(void);
/* The ninth clock of a byte sent: 1 when the device pulled SDA low (ACK), 0 for NACK or failure. */
uchar bitbang_i2c_read_ack(void);
/* Eight clocks, SDA driven, most significant bit first; the ACK clock is the caller's.
 * 1 only when SDA cannot be driven: a bit that fails shows in the ACK clock. */
int bitbang_i2c_write_byte(uchar sent_byte);
/* Eight clocks, SDA let go, most significant bit first: the byte; a failed bit turns the bits
 * read so far to ones. */
uchar bitbang_i2c_read_data(void);
/* The ninth clock of a byte read: SDA driven low (ACK: more to come) or high (NACK: the last). */
int bitbang_i2c_send_ack(void);
int bitbang_i2c_send_nack(void);

/* --- transactions with the controller at 0x71 --- */

/* START, address write, msg_size bytes, each ACKed, STOP; a NACK ends it with STOP, logged. */
int bitbang_i2c_write(char *i2c_cmd, int msg_size);
/* START, address read, the 4-byte answer into rx_buffer (ACK, ACK, ACK, NACK), STOP. */
int bitbang_i2c_read(uchar *rx_buffer);

} // extern "C"

} // namespace glent

#endif
