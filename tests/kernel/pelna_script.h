// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The exchanges of the UART-board scenario, as both ends know them: the test
 * program in the guest, which writes the commands to /dev/glent, and the
 * controller peer on the host, behind qemu's second 16550.  Because the peer
 * knows how long each command is, it never has to guess where one ends from
 * a pause on the line.
 *
 * Every command starts with its step's mark (0xC0 + step), which is never the
 * flow-control byte, so that the peer can tell a command from flow control
 * and can name the step it expected when the bytes go wrong.
 */
#ifndef GLENT_TEST_PELNA_SCRIPT_H
#define GLENT_TEST_PELNA_SCRIPT_H

#include <stdint.h>

enum {
	PELNA_FLOW_CONTROL = 0x64,
	PELNA_WINDOW = 8,
	PELNA_MAX_COMMAND = 260,
	PELNA_MAX_FRAME = 259,
	PELNA_STEP_MARK = 0xC0,
};

/* What the peer reports for each step in the verdict. */
enum pelna_step_status {
	PELNA_STEP_OK = 0,
	PELNA_STEP_FAILED = 1,
	PELNA_STEP_NOT_REACHED = 2,
};

struct pelna_step {
	const char *name;
	unsigned cmd_len;
	unsigned frame_len; /* 0: the controller stays silent */
};

enum {
	PELNA_FRAME_4,
	PELNA_FRAME_9,
	PELNA_FRAME_16,
	PELNA_FRAME_259,
	PELNA_COMMAND_260,
	PELNA_AFTER_REFUSED, /* the first command after the refused writes */
	PELNA_SILENT,
	PELNA_VERDICT, /* answered with the peer's findings */
	PELNA_STEPS,
};

static const struct pelna_step pelna_steps[PELNA_STEPS] = {
	{"frame-4", 3, 4},       {"frame-9", 5, 9},
	{"frame-16", 2, 16},     {"frame-259", 7, 259},
	{"command-260", 260, 4}, {"after-refused", 4, 8},
	{"silent", 3, 0},        {"verdict", 1, 0 /* as long as the findings */},
};

/* The silent exchange: the length byte times out, so 259 bytes are awaited. */
#define PELNA_SILENT_FLOW_BYTES ((PELNA_MAX_FRAME - 1) / PELNA_WINDOW)

static inline uint8_t pelna_command_byte(unsigned step, unsigned i)
{
	if (i == 0)
		return (uint8_t)(PELNA_STEP_MARK + step);
	return (uint8_t)(i * 7 + step * 29 + 3);
}

/* Frame byte i of a frame of len bytes (len from 4 to 259). */
static inline uint8_t pelna_frame_byte(unsigned step, unsigned i, unsigned len)
{
	if (i == 0)
		return 0xA5;
	if (i == 1)
		return (uint8_t)step;
	if (i == 2)
		return (uint8_t)(len - 4);
	if (i == len - 1)
		return 0x5A;
	return (uint8_t)(i * 13 + step);
}

#endif
