// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * Bit-banged I2C master of the I2C board.
 *
 * The controller is the only slave on a two-wire bus that the module drives
 * itself through the ICH9R's GPIO block: GPIO 2 is SCL, GPIO 3 is SDA, and
 * GPIO 4 is the controller's reset input (low holds it in reset).  Both
 * levels of SCL and SDA are driven actively; SDA is let go only by turning
 * its pin into an input, which is also the only way it is sampled.  Every
 * level change is followed by a 100 us settling wait, so the bus runs at
 * 2.5 kHz while the module sends and 5 kHz while it reads, well inside the
 * standard-mode minimums.
 *
 * Supported: one write transaction of any length and one 4-byte read
 * transaction to address 0x71, no sub-address, no repeated START, no clock
 * stretching by a device, no retry and no time-out.  A device that holds
 * SDA low before START is clocked free, as every I2C master clears a bus,
 * without SDA ever driven against it.
 *
 * A 260-byte write busy-waits almost 0.9 s, so the link offers the CPU to
 * another task between bits (kernel::cond_resched()), only ever with SCL
 * low.  The master owns the clock and a standard-mode bus sets no longest
 * low phase: a low phase made longer by the scheduler is the same clock
 * stretch a slow device makes, which every device must take, and the level
 * that the next bit puts on SDA still gets its full settling wait before SCL
 * rises.  Not after the eighth bit of a byte the module sends: the device
 * pulls SDA low for its ACK right after that falling edge while SDA is still
 * driven, high for a byte ending in 1, until the ACK clock lets it go, and
 * that contention must stay as short as it is.
 */
#include "bitbang_i2c.h"

#include "kernel.h"

namespace glent {

namespace {

constexpr uchar I2C_SCL_GPIO = 2;
constexpr uchar I2C_SDA_GPIO = 3;
constexpr uchar CTRL_RESET_GPIO = 4;

constexpr long LINE_SETTLE_US = 100;      /* after every level change of SCL or SDA */
constexpr long RESET_PULSE_US = 100;      /* reset held low */
constexpr long RESET_RECOVERY_US = 10000; /* controller start-up after release */

constexpr uchar CTRL_I2C_ADDR = 0x71;
constexpr uchar I2C_ADDR_WRITE = CTRL_I2C_ADDR << 1;   /* 0xE2 */
constexpr uchar I2C_ADDR_READ = I2C_ADDR_WRITE | 0x01; /* 0xE3 */
constexpr int CTRL_ANSWER_LEN = 4;

constexpr uchar GPIO_READ = 1;     /* gpio_read_writez samples the line */
constexpr uchar I2C_FAILED = 0xFF; /* a bit or byte that could not be read */

/* A device left in a byte lets go of SDA within the byte's rest and its ACK clock. */
constexpr int BUS_CLEAR_PULSES = 9;

/* SCL low between two bits: another task may have the CPU (see above). */
void i2c_scl_low_pause(void)
{
	kernel::cond_resched();
}

/* Sets a line and lets it settle; 1 without waiting when the GPIO layer refuses. */
int i2c_set_line(uchar gpio_bit, gpio_state state)
{
	if (gpio_controlz(gpio_bit, state) != 0)
		return 1;
	smart_cookie_delay(LINE_SETTLE_US);
	return 0;
}

/* The ninth clock of a byte that the module answers: SDA low for ACK, high for NACK. */
int i2c_send_ack_bit(uchar bit)
{
	if (bitbang_i2c_set_sda_output())
		return 1;
	return bitbang_i2c_write_bit(bit) ? 1 : 0;
}

/*
 * The idle bus has SDA released and pulled high; a device that holds it low
 * would make every ACK look given and every bit read 0.  Read only, with no
 * wait: SDA has been released since the last STOP.  When SDA is not a GPIO
 * input (before the first transaction, as the firmware left it) nothing can
 * be told without driving it, and the bus counts as free.
 */
bool i2c_sda_held_low(void)
{
	volatile ulong level = 1;

	if (gpio_input_levelz(I2C_SDA_GPIO, &level) != 0)
		return false;
	return level == 0;
}

/*
 * The SDA pin's GP_LVL latch keeps the level it last drove, and the ICH9R
 * takes no write to an input's latch: a pin turned into an output drives
 * the old level before a new one can be written.  The bus clear's STOP lets
 * SDA go from low and leaves the latch low, so the START after it does not
 * begin by turning SDA into an output, which would pull SDA low while SCL is
 * high, but drives it high while SCL is low.
 */
bool sda_latch_low;

/*
 * The bus clear, for a device that holds SDA low, left in the middle of a
 * byte it sends by a transaction cut short (the host reset, or the firmware
 * stopped in the middle of a transfer): clock pulses at the link's own pace,
 * SDA sampled in each with SCL high.  A device changes SDA only after SCL
 * falls, so an SDA that reads high there stays high until SCL falls again,
 * whether the device has let it go for good or puts a 1 of its byte on it:
 * SDA is taken low then (a START, which ends any device's byte), clocked
 * once, and let go while SCL is high, so that the pull-up raises it (a
 * STOP).  SDA is only ever driven low, and taken only where no device holds
 * it: the turn to an output drives the latch's high for two accesses first,
 * which the line already has.  No STOP can be made while SDA is held, so
 * none is tried then.  The pulses it took, or -1 with SDA still held after
 * BUS_CLEAR_PULSES.
 * In: SCL high, SDA an input.  Out: SCL high, SDA let go, or still held.
 */
int i2c_clear_bus(void)
{
	for (int pulses = 1; pulses <= BUS_CLEAR_PULSES; pulses++) {
		if (bitbang_i2c_scl_low())
			return -1;
		i2c_scl_low_pause();
		if (bitbang_i2c_scl_high())
			return -1;
		if (i2c_sda_held_low())
			continue;
		/* assert: SCL high, SDA high and nobody's; START, one clock, STOP */
		if (bitbang_i2c_sda_low() || bitbang_i2c_scl_low() || bitbang_i2c_scl_high() ||
		    bitbang_i2c_set_sda_input())
			return -1;
		sda_latch_low = true;
		/* Letting SDA go is a level change too: the pull-up raises it. */
		smart_cookie_delay(LINE_SETTLE_US);
		return pulses;
	}
	return -1;
}

/* A step of STOP: true, with its line in the log, when it failed. */
bool i2c_stop_step(int failed, const char *line)
{
	if (failed)
		kernel::printk("%s", line);
	return failed != 0;
}

/* A byte of the write went unacknowledged: end the transaction. */
int i2c_write_abandon(void)
{
	bitbang_i2c_send_stop(); /* the transaction has failed already */
	kernel::printk("bitbang_i2c_read_ack failed\n");
	return 1;
}

} // namespace

extern "C" {

/* The kernel's __udelay and udelay are one busy-wait behind the seam. */
void smart_cookie_delay(long usec)
{
	kernel::udelay(usec);
}

/* --- lines ---------------------------------------------------------------- */

int bitbang_i2c_scl_high(void)
{
	return i2c_set_line(I2C_SCL_GPIO, GPIO_HI);
}

int bitbang_i2c_scl_low(void)
{
	return i2c_set_line(I2C_SCL_GPIO, GPIO_LOW);
}

int bitbang_i2c_sda_high(void)
{
	return i2c_set_line(I2C_SDA_GPIO, GPIO_HI);
}

int bitbang_i2c_sda_low(void)
{
	return i2c_set_line(I2C_SDA_GPIO, GPIO_LOW);
}

int bitbang_i2c_set_sda_output_dir(gpio_dir direction)
{
	return gpio_directionz(I2C_SDA_GPIO, direction) != 0 ? 1 : 0;
}

int bitbang_i2c_set_sda_output(void)
{
	return bitbang_i2c_set_sda_output_dir(GPIO_OUT);
}

int bitbang_i2c_set_sda_input(void)
{
	if (bitbang_i2c_set_sda_output_dir(GPIO_IN)) {
		kernel::printk("bitbang_i2c_set_sda_output_dir failed\n");
		return 1;
	}
	return 0;
}

int bitbang_i2c_read_sda_bit(void)
{
	volatile ulong creg = 0;

	if (gpio_read_writez(I2C_SDA_GPIO, GPIO_READ, &creg) == 0)
		return static_cast<int>(creg & 1);
	kernel::printk("Error reading the state of SDA line\n");
	return I2C_FAILED;
}

/* Whatever the GPIO layer says: the load goes on in any case. */
int vask_glent_ovk_reset(void)
{
	gpio_controlz(CTRL_RESET_GPIO, GPIO_LOW);
	smart_cookie_delay(RESET_PULSE_US);
	gpio_controlz(CTRL_RESET_GPIO, GPIO_HI);
	smart_cookie_delay(RESET_RECOVERY_US);
	return 1;
}

/* --- framing -------------------------------------------------------------- */

/*
 * Only a bus that is still not free after the clearing fails: SDA still
 * held, or taken again by a device after the clear's STOP.
 */
int bitbang_i2c_send_start(void)
{
	bool turn_sda;

	if (i2c_sda_held_low()) {
		int pulses = i2c_clear_bus();

		if (pulses < 0 || i2c_sda_held_low()) {
			kernel::printk(
				"<4>glent: I2C SDA held low by a device before START, bus not free\n");
			return 1;
		}
		kernel::printk_ratelimited(
			"<4>glent: I2C bus cleared: SDA let go after %d clock pulse%s\n", pulses,
			pulses == 1 ? "" : "s");
	}
	turn_sda = !sda_latch_low;
	sda_latch_low = false;
	/* assert: the bus idle; SDA falls while SCL is high */
	if ((turn_sda && bitbang_i2c_set_sda_output()) || bitbang_i2c_scl_low() ||
	    bitbang_i2c_sda_high() || bitbang_i2c_scl_high() || bitbang_i2c_sda_low())
		return 1;
	return 0;
}

/*
 * SDA rises while SCL is high, then SDA is let go.  The first step that
 * fails ends it, with its own line in the log.
 */
int bitbang_i2c_send_stop(void)
{
	/* assert: after a byte's last clock or a START; SDA perhaps let go */
	return i2c_stop_step(bitbang_i2c_set_sda_output(),
			     "bitbang_i2c_send_stop: bitbang_i2c_set_sda_output failed\n") ||
	       /* assert: SDA driven; SCL low, so that SDA may change */
	       i2c_stop_step(bitbang_i2c_scl_low(),
			     "bitbang_i2c_send_stopt: bang_i2c_scl_low: \n") ||
	       i2c_stop_step(bitbang_i2c_sda_low(),
			     "bitbang_i2c_send_stop: bitbang_i2c_sda_low failed\n") ||
	       /* assert: SCL low, SDA low */
	       i2c_stop_step(bitbang_i2c_scl_high(),
			     "bitbang_i2c_send_stop: bitbang_i2c_scl_high failed\n") ||
	       /* assert: SCL high, SDA low; its rise is the STOP */
	       i2c_stop_step(bitbang_i2c_sda_high(),
			     "bitbang_i2c_send_stop: bitbang_i2c_sda_high failed\n") ||
	       /* assert: SCL high, SDA high; let go, the bus idle */
	       i2c_stop_step(bitbang_i2c_set_sda_input(),
			     "bitbang_i2c_send_stop: bitbang_i2c_set_sda_input failed\n");
}

int bitbang_i2c_write_bit(uchar bit)
{
	if (bitbang_i2c_scl_low())
		return 1;
	if ((bit & 1) ? bitbang_i2c_sda_high() : bitbang_i2c_sda_low())
		return 1;
	if (bitbang_i2c_scl_high() || bitbang_i2c_scl_low())
		return 1;
	return 0;
}

/* SDA is sampled at the end of SCL high. */
uchar bitbang_i2c_read_bit(void)
{
	uchar bit;

	if (bitbang_i2c_set_sda_input()) {
		kernel::printk("bitbang_i2c_set_sda_input failed\n");
		return I2C_FAILED;
	}
	if (bitbang_i2c_scl_high()) {
		kernel::printk("bitbang_i2c_scl_high failed\n");
		return I2C_FAILED;
	}
	bit = static_cast<uchar>(bitbang_i2c_read_sda_bit());
	if (bitbang_i2c_scl_low()) {
		kernel::printk("bitbang_i2c_scl_low failed\n");
		return I2C_FAILED;
	}
	/* SDA is the device's or nobody's: its bit, its ACK, or released. */
	i2c_scl_low_pause();
	return bit;
}

uchar bitbang_i2c_read_ack(void)
{
	bitbang_i2c_set_sda_input(); /* the bit read lets SDA go again */
	return bitbang_i2c_read_bit() == 0 ? 1 : 0;
}

int bitbang_i2c_write_byte(uchar sent_byte)
{
	uchar bit_to_send = 0x80;
	int bits_to_shift = 7;

	if (bitbang_i2c_set_sda_output())
		return 1;
	for (; bit_to_send != 0; bit_to_send >>= 1, bits_to_shift--) {
		bitbang_i2c_write_bit(
			static_cast<uchar>((sent_byte & bit_to_send) >> bits_to_shift));
		if (bits_to_shift != 0) /* the ACK clock follows the last bit at once */
			i2c_scl_low_pause();
	}
	return 0;
}

uchar bitbang_i2c_read_data(void)
{
	uchar result = 0;
	int i;

	if (bitbang_i2c_set_sda_input())
		return I2C_FAILED;
	for (i = 0; i < 8; i++)
		result = static_cast<uchar>((result << 1) | bitbang_i2c_read_bit());
	return result;
}

int bitbang_i2c_send_ack(void)
{
	return i2c_send_ack_bit(0);
}

int bitbang_i2c_send_nack(void)
{
	return i2c_send_ack_bit(1);
}

/* --- transactions --------------------------------------------------------- */

/* The address byte is 0xE2. */
int bitbang_i2c_write(char *i2c_cmd, int msg_size)
{
	int i;

	if (bitbang_i2c_send_start()) {
		kernel::printk("bitbang_i2c_send_start failed\n");
		return 1;
	}
	if (bitbang_i2c_write_byte(I2C_ADDR_WRITE)) {
		kernel::printk("bitbang_i2c_write_byte failed\n");
		return 1;
	}
	if (!bitbang_i2c_read_ack())
		return i2c_write_abandon();
	for (i = 0; i < msg_size; i++) {
		bitbang_i2c_write_byte(static_cast<uchar>(i2c_cmd[i])); /* the ACK clock tells */
		if (!bitbang_i2c_read_ack())
			return i2c_write_abandon();
	}
	if (bitbang_i2c_send_stop()) {
		kernel::printk("bitbang_i2c_send_stop failed\n");
		return 1;
	}
	return 0;
}

/* The address byte is 0xE3. */
int bitbang_i2c_read(uchar *rx_buffer)
{
	uchar reg_val;
	int i;

	if (bitbang_i2c_send_start())
		return 1;
	if (bitbang_i2c_write_byte(I2C_ADDR_READ))
		return 1;
	if (!bitbang_i2c_read_ack()) {
		bitbang_i2c_send_stop(); /* the transaction has failed already */
		return 1;
	}
	for (i = 0; i < CTRL_ANSWER_LEN; i++) {
		reg_val = bitbang_i2c_read_data();
		if (i < CTRL_ANSWER_LEN - 1)
			bitbang_i2c_send_ack();
		rx_buffer[i] = reg_val;
	}
	if (bitbang_i2c_send_nack())
		return 1;
	return bitbang_i2c_send_stop() ? 1 : 0;
}

} // extern "C"

} // namespace glent
