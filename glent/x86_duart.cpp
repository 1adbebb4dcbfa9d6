// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The serial link of the UART board.
 *
 * The controller sits behind the second legacy 16550 (COM2, ports 0x2F8 to
 * 0x2FF), run by polling at 9600 baud, 8 data bits, even parity, 1 stop bit,
 * with the FIFOs on and every UART interrupt off.  Two chipset GPIO lines
 * belong to the link: GPIO 19 tells the controller which way the line is
 * turned (low while we send, high while we listen) and GPIO 38 holds the
 * controller in reset while low.
 *
 * Sending turns the line, gives the controller 500 us to turn with it, hands
 * the byte to the UART and turns the line back as soon as the holding
 * register is empty, while the character is still leaving the shift
 * register.  Receiving polls LSR 99 times, 40 us apart, before it gives up.
 *
 * A port with nothing behind it reads 0xFF: LSR then shows a byte waiting,
 * the transmitter empty and every line error, for ever.  A 16550 cannot show
 * that twice running, since a read of LSR clears its line errors, so two
 * reads of 0xFF mean no UART: the receiver's work (an exchange, the reset's
 * drain) stops there with one line.  Every other loop on the UART has a
 * fixed bound as well, so that a UART that does not work cannot hang the
 * caller; hitting one logs a line.  A receiver that a drain cannot empty
 * ends an exchange before it is begun.
 *
 * A byte that comes with a line error (parity, framing, break, overrun) is
 * kept as it came, but it is known to be wrong, so it counts against the
 * exchange like a byte that never came.  With the FIFOs on, a 16550 shows
 * parity, framing and break for the character at the top of the receiver,
 * and any read of LSR clears them: the reads of a wait for THRE while a
 * flow-control byte goes out, or a poll that found no byte, can see them
 * before the read that takes the byte.  So every LSR read keeps the errors
 * it saw until the next RBR read takes them with its byte.
 */
#include "x86_duart.h"

#include "ich_gpio.h"
#include "kernel.h"

namespace glent {

namespace {

/* 16550 registers, as offsets from the port base. */
namespace uart_reg {
constexpr uint RBR = 0; /* receive buffer, read, DLAB 0 */
constexpr uint THR = 0; /* transmit holding, write, DLAB 0 */
constexpr uint DLL = 0; /* divisor latch low, DLAB 1 */
constexpr uint IER = 1; /* interrupt enable, DLAB 0 */
constexpr uint DLM = 1; /* divisor latch high, DLAB 1 */
constexpr uint IIR = 2; /* interrupt identification, read */
constexpr uint FCR = 2; /* FIFO control, write */
constexpr uint LCR = 3; /* line control */
constexpr uint MCR = 4; /* modem control */
constexpr uint LSR = 5; /* line status */
constexpr uint MSR = 6; /* modem status */
} // namespace uart_reg

constexpr uchar LCR_CLEAR = 0x00;  /* divisor latch access off, 5N1 */
constexpr uchar LCR_WLEN8 = 0x03;  /* 8 data bits, 1 stop bit */
constexpr uchar LCR_PARITY = 0x08; /* parity bit on */
constexpr uchar LCR_EPAR = 0x10;   /* even parity */
constexpr uchar LCR_DLAB = 0x80;   /* divisor latch access */
constexpr uchar LCR_8N1 = LCR_WLEN8;
constexpr uchar LCR_8E1 = LCR_WLEN8 | LCR_PARITY | LCR_EPAR;

constexpr uchar IER_NONE = 0x00;
constexpr uchar FCR_OFF = 0x00;
constexpr uchar FCR_ENABLE_FIFO = 0x01; /* receive trigger at 1 byte, no FIFO reset */
constexpr uchar MCR_DTR = 0x01;
constexpr uchar MCR_RTS = 0x02;
constexpr uchar LSR_DR = 0x01;   /* a received byte is waiting */
constexpr uchar LSR_OE = 0x02;   /* overrun: a byte was lost before this one */
constexpr uchar LSR_PE = 0x04;   /* parity error in the byte at the top */
constexpr uchar LSR_FE = 0x08;   /* framing error: its stop bit was low */
constexpr uchar LSR_BI = 0x10;   /* break: the line held low a whole character */
constexpr uchar LSR_THRE = 0x20; /* transmit holding register (FIFO) empty */
constexpr uchar LSR_LINE_ERRORS = LSR_OE | LSR_PE | LSR_FE | LSR_BI;
constexpr uchar LSR_NO_UART = 0xFF; /* every bit: what a port with nothing behind it reads */

constexpr uint COM1_BASE = 0x3F8;
constexpr uint COM2_BASE = 0x2F8;
/* The controller is on COM2 whichever port was set up. */
constexpr uint LINK_BASE = COM2_BASE;

/* 9600 baud from the 1.8432 MHz clock of a PC serial port: 115200 / 12. */
constexpr uchar DIVISOR_9600_LOW = 12;
constexpr uchar DIVISOR_9600_HIGH = 0;

constexpr uchar DIRECTION_GPIO = 19;
constexpr uchar RESET_GPIO = 38;

/* The controller's transceiver turns within this after the direction line. */
constexpr unsigned long TURNAROUND_US = 500;
constexpr int RX_POLLS = 99;
constexpr unsigned long RX_POLL_US = 40;
constexpr unsigned int RESET_HOLD_MS = 100;
constexpr unsigned int RESET_BOOT_MS = 1200;

/*
 * About 10 ms of LSR reads at an ISA port's microsecond each, the time
 * Linux's 8250 driver gives the transmitter; a working UART needs at most
 * one character time (1.15 ms) here.
 */
constexpr int THRE_POLLS = 10000;
/*
 * The receive FIFO holds 16 bytes and a character takes 1.15 ms to arrive,
 * while a pass of a drain takes two port reads: only a receiver that shows
 * DR for ever gets near this.
 */
constexpr int DRAIN_LIMIT = 512;

/*
 * The line errors that LSR has shown since the last RBR read: those of the
 * character now at the top of the receiver (and an overrun before it),
 * which the next RBR read takes with its byte.  Emptied when an exchange
 * begins: what reads outside it saw went with the bytes a drain dropped.
 */
uchar unclaimed_errors;

uchar link_in(uint reg)
{
	return kernel::inb(LINK_BASE + reg);
}

void link_out(uchar value, uint reg)
{
	kernel::outb(value, LINK_BASE + reg);
}

uchar read_lsr(void)
{
	uchar lsr = link_in(uart_reg::LSR);

	unclaimed_errors |= lsr & LSR_LINE_ERRORS;
	return lsr;
}

/* The byte at the top of the receiver, and the line errors LSR showed for it. */
uchar take_byte(uchar *errors)
{
	*errors = unclaimed_errors;
	unclaimed_errors = 0;
	return link_in(uart_reg::RBR);
}

/*
 * Whether the missing UART has had its line in this read or write, or in
 * this run of the work item, already: a first call that does the open's
 * reset before its exchange finds the port empty twice, and is told once.
 * A tight loop of calls is told as often as the kernel's rate limit lets
 * the line through.
 */
bool missing_uart_said;

/*
 * The first LSR read of the receiver's work, into *lsr, and whether a UART
 * answers at all; logged when none does, once a call.
 */
bool uart_answers(uchar *lsr)
{
	*lsr = read_lsr();
	if (*lsr == LSR_NO_UART && (*lsr = read_lsr()) == LSR_NO_UART) {
		unclaimed_errors = 0; /* nobody's errors */
		if (!missing_uart_said)
			kernel::printk_ratelimited(
				"<4>glent: no UART1 at 0x%03X: its LSR reads 0x%02X\n", LINK_BASE,
				LSR_NO_UART);
		missing_uart_said = true;
		return false;
	}
	return true;
}

void wait_for_thre(void)
{
	for (int polls = 0; polls < THRE_POLLS; polls++)
		if (read_lsr() & LSR_THRE)
			return;
	kernel::printk("<4>glent: UART1 transmitter not ready after %d polls\n", THRE_POLLS);
}

/*
 * Reads and drops what the receiver holds, at most DRAIN_LIMIT bytes, from
 * the LSR value lsr read last; the errors of a byte dropped go with it.
 * Returns the number dropped; *full is set when the receiver still showed
 * a byte at the limit.
 */
int drain_receiver(uchar lsr, bool *full)
{
	int dropped = 0;
	uchar errors;

	*full = false;
	for (; lsr & LSR_DR; lsr = read_lsr()) {
		if (dropped == DRAIN_LIMIT) {
			*full = true;
			kernel::printk(
				"<4>glent: UART1 receiver not empty after discarding %d bytes\n",
				dropped);
			break;
		}
		(void)take_byte(&errors);
		dropped++;
	}
	return dropped;
}

/*
 * The byte and the line errors LSR showed for it, or RX_TIMEOUT and 0xFF
 * when none came within the poll budget.
 */
constexpr int RX_TIMEOUT = -1;

int receive_byte(uchar *byte)
{
	set_glent_read();
	for (int i = RX_POLLS;;) {
		if (read_lsr() & LSR_DR) {
			uchar errors;

			*byte = take_byte(&errors);
			return errors;
		}
		kernel::udelay(RX_POLL_US);
		/* The receiver's FIFO keeps what comes meanwhile; the count of polls times out. */
		kernel::cond_resched();
		if (--i == 0) {
			kernel::printk("Didn't receive any data from UART1 i: %d\n", i);
			*byte = 0xFF;
			return RX_TIMEOUT;
		}
	}
}

/* The first of the errors that the LSR shows, as the log line names it. */
const char *line_error_name(int errors)
{
	if (errors & LSR_BI)
		return "break";
	if (errors & LSR_FE)
		return "framing error";
	if (errors & LSR_PE)
		return "parity error";
	return "overrun";
}

} // namespace

extern "C" {

void x86_uart_init(int port)
{
	uint base = port == 0 ? COM1_BASE : COM2_BASE;
	uchar uart_set = port == 0 ? LCR_8N1 : LCR_8E1;

	kernel::outb(LCR_CLEAR, base + uart_reg::LCR);
	kernel::outb(IER_NONE, base + uart_reg::IER);
	kernel::outb(FCR_OFF, base + uart_reg::FCR);
	kernel::outb(uart_set | LCR_DLAB, base + uart_reg::LCR);
	kernel::outb(DIVISOR_9600_LOW, base + uart_reg::DLL);
	kernel::outb(DIVISOR_9600_HIGH, base + uart_reg::DLM);
	kernel::outb(uart_set, base + uart_reg::LCR);
	/* Clear a pending THRE indication, the line errors and the modem deltas. */
	(void)kernel::inb(base + uart_reg::IIR);
	(void)kernel::inb(base + uart_reg::LSR);
	(void)kernel::inb(base + uart_reg::MSR);
	kernel::outb(FCR_ENABLE_FIFO, base + uart_reg::FCR);
	kernel::outb(MCR_DTR | MCR_RTS, base + uart_reg::MCR);
}

/* gpio_control refuses, touching nothing, while no GPIO block was found. */
void set_glent_write(void)
{
	(void)gpio_control(DIRECTION_GPIO, GPIO_LOW);
}

void set_glent_read(void)
{
	(void)gpio_control(DIRECTION_GPIO, GPIO_HI);
}

void reset_glent(void)
{
	(void)gpio_control(RESET_GPIO, GPIO_LOW);
}

void take_glent_outof_reset(void)
{
	(void)gpio_control(RESET_GPIO, GPIO_HI);
}

int pelna_glent_write_1byte(uchar byte)
{
	set_glent_write();
	kernel::udelay(TURNAROUND_US);
	wait_for_thre();
	link_out(byte, uart_reg::THR);
	/* THRE, not TEMT: the line turns back while the character goes out. */
	wait_for_thre();
	set_glent_read();
	return 1;
}

uchar pelna_glent_read_1byte(void)
{
	uchar byte;

	(void)receive_byte(&byte);
	return byte;
}

void scc_send_1byte_cmd(char send_char)
{
	(void)pelna_glent_write_1byte(static_cast<uchar>(send_char));
}

ushort scc_read_1byte(void)
{
	return pelna_glent_read_1byte();
}

int scc_receive_1byte(uchar *byte, uint position)
{
	int errors = receive_byte(byte);

	if (errors == RX_TIMEOUT)
		return 1;
	if (errors != 0) {
		kernel::printk("<4>glent: UART1 %s at frame byte %u\n", line_error_name(errors),
			       position);
		return 1;
	}
	return 0;
}

void scc_link_call_begins(void)
{
	missing_uart_said = false;
}

int scc_link_ready(int drop_stale)
{
	uchar lsr;
	bool full;
	int dropped;

	unclaimed_errors = 0;
	if (!uart_answers(&lsr))
		return -1;
	if (!drop_stale)
		return 0;
	dropped = drain_receiver(lsr, &full);
	/* A receiver that never empties has had its line already. */
	if (full)
		return -1;
	if (dropped != 0)
		kernel::printk_ratelimited("<4>glent: discarded %d stale byte%s from UART1\n",
					   dropped, dropped == 1 ? "" : "s");
	return dropped;
}

int pelna_glent_ovk_reset(void)
{
	uchar lsr;
	bool full;

	reset_glent();
	kernel::msleep(RESET_HOLD_MS);
	take_glent_outof_reset();
	kernel::msleep(RESET_BOOT_MS);
	/* The controller's start-up output is of no use to anyone. */
	if (uart_answers(&lsr))
		(void)drain_receiver(lsr, &full);
	set_glent_write();
	return 1;
}

} // extern "C"

} // namespace glent
