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

extern const ushort flow_control_window_size;

scc_return_status_t scc_process_cmd(void *cmd, ushort cmd_length, uchar *resp_buffer,
				    uint *resp_length);
void scc_send_cmd_to_ovk(void *send_buf, ushort length);
int scc_req_resp_msg_from_ovk(char *status_buf, uint *length);

} // extern "C"

} // namespace glent

#endif
