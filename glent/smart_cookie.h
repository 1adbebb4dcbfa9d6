// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The SCC exchange on the UART board: a command goes out byte by byte, then
 * the controller's framed response (two header bytes, length N, N data
 * bytes, one trailing byte) comes back in windows of eight, each later window
 * released by the flow-control byte 0x64.
 */
#ifndef GLENT_SMART_COOKIE_H
#define GLENT_SMART_COOKIE_H

#include "types.h"

namespace glent {

typedef enum scc_return_status_ {
	SCC_OK = 0,
	SCC_NAK = 1,
	SCC_INVALID_SLOT_ID = 2,
	SCC_CARD_NOT_PRESENT = 3,
	SCC_CARD_POWER_DOWN = 4,
	SCC_TIMEOUT = 5,
} scc_return_status_t;

extern "C" {

/* Bytes in a window of the response: each later window waits for 0x64. */
extern const ushort flow_control_window_size;

/*
 * One exchange: the command out, then the frame into resp_buffer (which holds
 * 259 bytes) and its length into *resp_length.  SCC_OK for a whole, clean
 * frame; SCC_TIMEOUT for one with a byte missing or spoilt (stored as it
 * came), or with no UART to talk to (nothing sent, *resp_length 0).
 */
scc_return_status_t scc_process_cmd(void *cmd, ushort cmd_length, uchar *resp_buffer,
				    uint *resp_length);
/* Sends length bytes, each with its own turn of the direction line and a 1 ms pause after it. */
void scc_send_cmd_to_ovk(void *send_buf, ushort length);
/*
 * Receives one frame into status_buf and its length into *length, releasing
 * each later window with the flow-control byte.  The number of bytes that
 * never came (stored as 0xFF) or came with a line error: 0 for a whole frame.
 */
int scc_req_resp_msg_from_ovk(char *status_buf, uint *length);

} // extern "C"

} // namespace glent

#endif
