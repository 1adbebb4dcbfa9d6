// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The serial link of the UART board: the second legacy 16550 at 0x2F8, run by
 * polling at 9600 baud 8E1; GPIO 19 is the direction line (low: the module
 * sends) and GPIO 38 the controller's reset (low: held in reset).
 */
#ifndef GLENT_X86_DUART_H
#define GLENT_X86_DUART_H

#include "types.h"

namespace glent {

extern "C" {

/* Port 0 (0x3F8, 8N1) or any other (0x2F8, 8E1) set up: 9600 baud, polled, FIFOs on, DTR, RTS. */
void x86_uart_init(int port);
/* The direction line low (the module sends) or high (it listens); nothing without a GPIO block. */
void set_glent_write(void);
void set_glent_read(void);
/* One byte out: line to send, byte in THR, line turned back once THR takes it; always 1. */
int pelna_glent_write_1byte(uchar byte);
/* One byte received, or 0xFF, with the timeout logged, when none came in time. */
uchar pelna_glent_read_1byte(void);
/* The same two for the exchange. */
void scc_send_1byte_cmd(char send_char);
ushort scc_read_1byte(void);
/* The reset line low (controller held in reset) or high (it runs); nothing without a GPIO block. */
void reset_glent(void);
void take_glent_outof_reset(void);
/* Resets the controller (asleep 1.3 s), drops its start-up output, line left at send; always 1. */
int pelna_glent_ovk_reset(void);

/*
 * For the exchange, which must know a byte that never came, or came wrong,
 * from a received 0xFF: 0 when a byte came clean; 1 when the read timed out
 * (the byte is then 0xFF and the timeout has been logged, as scc_read_1byte
 * does) or when the byte came with a line error (stored as it came; one line
 * names the error and the frame position given).
 */
int scc_receive_1byte(uchar *byte, uint position);
/*
 * Before an exchange: whether a UART answers at 0x2F8 and, with drop_stale,
 * what its receiver held, dropped.  The number dropped (logged when not 0),
 * or -1, logged, when the port has no UART behind it or the receiver still
 * showed a byte after the drain's bound.  Line errors that LSR shows from
 * here on go with the bytes that the exchange then reads.
 */
int scc_link_ready(int drop_stale);
/*
 * At the start of each read and write on the device, and of each run of the
 * work item, before its bring-up: a port without a UART is then named in one
 * line per call, however many steps of the call find it so.
 */
void scc_link_call_begins(void);

} // extern "C"

} // namespace glent

#endif
