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

void x86_uart_init(int port);
void set_glent_write(void);
void set_glent_read(void);
int pelna_glent_write_1byte(uchar byte);
uchar pelna_glent_read_1byte(void);
void scc_send_1byte_cmd(char send_char);
ushort scc_read_1byte(void);
void reset_glent(void);
void take_glent_outof_reset(void);
int pelna_glent_ovk_reset(void);

} /* extern "C" */

} /* namespace glent */

#endif
