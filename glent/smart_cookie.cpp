// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The SCC exchange on the UART board.
 *
 * A command goes to the controller byte by byte, each byte with its own turn
 * of the direction line and a 1 ms pause after it.  The controller answers
 * with one frame:
 *
 *	offset 0, 1	header (type and version), never interpreted
 *	offset 2	length N of the data, unsigned
 *	offset 3	N data bytes
 *	offset 3 + N	trailing byte
 *
 * L = N + 4 bytes in all, 4 to 259.  The controller sends the frame in
 * windows of eight bytes, counted from the first header byte, and sends each
 * later window only after the flow-control byte 0x64; none follows the
 * frame's last byte.  The pauses let a window (9.2 ms on the line) wait in
 * the UART's 16-byte receive FIFO while nothing reads it.
 *
 * Bytes already waiting in the receiver before a command belong to no frame
 * of ours (a late byte of the last exchange, a controller that said more
 * than it should), so they are thrown away before the command goes out;
 * otherwise they would shift this frame and every later one out of step.
 * An empty command is different: it sends nothing and collects a frame that
 * the controller sends of its own accord, which may well be waiting already,
 * so nothing is thrown away then.
 */
#include "smart_cookie.h"

#include "kernel.h"
#include "x86_duart.h"

namespace glent {

namespace {

constexpr char FLOW_CONTROL_BYTE = 0x64;
constexpr uint HEADER_BYTES = 3; /* two header bytes and the length byte */
constexpr uint LENGTH_OFFSET = 2;
constexpr uint FRAME_OVERHEAD = 4; /* header, length and trailing byte */

constexpr unsigned int COMMAND_BYTE_PAUSE_MS = 1;
constexpr unsigned int RESPONSE_PAUSE_MS = 10;
constexpr unsigned int WINDOW_PAUSE_MS = 12;

/*
 * Long pauses are made of 1000 us busy-waits, as mdelay makes them.  Between
 * two of them another task that is due may have the CPU: the module's call
 * still holds it for a whole exchange, up to 1.5 s with a silent controller.
 */
void pause_ms(unsigned int ms)
{
	while (ms--) {
		kernel::udelay(1000);
		kernel::cond_resched();
	}
}

} // namespace

extern "C" {

const ushort flow_control_window_size = 8;

void scc_send_cmd_to_ovk(void *send_buf, ushort length)
{
	const char *bytes = static_cast<const char *>(send_buf);

	for (ushort i = 0; i < length; i++) {
		scc_send_1byte_cmd(bytes[i]);
		pause_ms(COMMAND_BYTE_PAUSE_MS);
	}
}

/*
 * Returns the number of frame bytes that never came or came with a line
 * error: 0 for a whole, clean frame.  The frame is stored as received
 * either way, a missing byte as 0xFF.
 */
int scc_req_resp_msg_from_ovk(char *status_buf, uint *length)
{
	uchar *frame = reinterpret_cast<uchar *>(status_buf);
	int missed = 0;
	uint len;

	pause_ms(RESPONSE_PAUSE_MS);
	for (uint p = 0; p < HEADER_BYTES; p++)
		missed += scc_receive_1byte(&frame[p], p);
	len = frame[LENGTH_OFFSET] + FRAME_OVERHEAD;
	*length = len;

	pause_ms(RESPONSE_PAUSE_MS);
	for (uint rx_ctr = HEADER_BYTES; rx_ctr < len;) {
		missed += scc_receive_1byte(&frame[rx_ctr], rx_ctr);
		rx_ctr++;
		if (rx_ctr % flow_control_window_size == 0 && rx_ctr != len) {
			scc_send_1byte_cmd(FLOW_CONTROL_BYTE);
			pause_ms(WINDOW_PAUSE_MS);
		}
	}
	return missed;
}

scc_return_status_t scc_process_cmd(void *cmd, ushort cmd_length, uchar *resp_buffer,
				    uint *resp_length)
{
	/*
	 * No UART behind the port, or a receiver that a drain cannot empty:
	 * nothing is sent, and no frame is stored.
	 */
	if (scc_link_ready(cmd_length != 0) < 0) {
		*resp_length = 0;
		return SCC_TIMEOUT;
	}
	scc_send_cmd_to_ovk(cmd, cmd_length);
	if (scc_req_resp_msg_from_ovk(reinterpret_cast<char *>(resp_buffer), resp_length) != 0)
		return SCC_TIMEOUT;
	return SCC_OK;
}

} // extern "C"

} // namespace glent
