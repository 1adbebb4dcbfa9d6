// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * Chipset GPIO of the LPC bridge (PCI device 31, function 0).
 *
 * The firmware places the GPIO register block in I/O space and writes its
 * address into the bridge's GPIOBASE configuration register; the module reads
 * it once at load.  Each group of 32 lines has three 32-bit registers:
 * GPIO_USE_SEL (1: GPIO, 0: native function), GP_IO_SEL (1: input, 0: output)
 * and GP_LVL (the level; written, the level an output drives).
 *
 * The 6300ESB of the UART board has two groups, GPIO 0-31 and 32-63, and only
 * some of its lines may be used or driven; gpio_control knows which.  The
 * ICH9R of the I2C board is driven in group zero only, by the "z" operations,
 * which check nothing and write every register they touch.
 *
 * A GPIO number n lives in group n / 32 at bit n % 32: GPIO 38 is bit 6
 * (0x40) of the group-one registers.
 *
 * Nothing here locks: the callers run under the module's lock, and a
 * read-modify-write of a shared register must not overlap another.
 */
#include "ich_gpio.h"

#include "kernel.h"

namespace glent {

namespace {

constexpr unsigned int PCI_VENDOR_INTEL = 0x8086;

/* The LPC bridge of a chipset and where its GPIOBASE register says the block is. */
struct gpio_bridge {
	unsigned int device;
	int gpiobase_reg; /* offset in configuration space */
	uint base_mask;   /* bits of GPIOBASE that form the I/O address */
	uint block_size;  /* bytes of I/O space the register block spans */
};

constexpr gpio_bridge esb6300_bridge = {
	.device = 0x25A1,
	.gpiobase_reg = 0x58,
	.base_mask = 0xFFFE,
	.block_size = 64,
};

constexpr gpio_bridge ich9r_bridge = {
	.device = 0x2916,
	.gpiobase_reg = 0x48,
	.base_mask = 0xFFC0,
	.block_size = 64,
};

/* x86 I/O space ends here; a port address beyond it wraps to its start. */
constexpr uint IO_SPACE_END = 0x10000;
/*
 * What a configuration read gives when it fails: all ones.  GPIOBASE's
 * bits 31:16 are reserved and read 0, so no working bridge gives it.
 */
constexpr uint CONFIG_READ_FAILED = 0xFFFFFFFF;

/*
 * Register offsets from gpio_base, by register and group (GPIO 0-31, 32-63),
 * as both chipsets lay them out: GPIO 38 is bit 6 of GP_LVL in group one, the
 * port gpio_base + gpio_regs[GP_LVL][GROUP_ONE] = gpio_base + 0x38.
 */
enum gpio_reg : int { GPIO_USE_SEL = 0, GP_IO_SEL = 1, GP_LVL = 2 };

constexpr int GPIO_REGS = 3;
constexpr int GPIO_GROUPS = 2;
constexpr ulong gpio_regs[GPIO_REGS][GPIO_GROUPS] = {
	{ 0x00, 0x30 }, /* GPIO_USE_SEL, GPIO_USE_SEL2 */
	{ 0x04, 0x34 }, /* GP_IO_SEL, GP_IO_SEL2 */
	{ 0x0C, 0x38 }, /* GP_LVL, GP_LVL2 */
};

constexpr uchar GPIO_GROUP_LINES = 32;
constexpr uchar GPIO_LINES = 2 * GPIO_GROUP_LINES;

/* 6300ESB lines that may be selected for GPIO use, and those that may drive, by group. */
constexpr ulong ESB_USE_SEL_MASK[GPIO_GROUPS] = { 0x1BBF39FF, 0x03000FFF };
constexpr ulong ESB_OUTPUT_MASK[GPIO_GROUPS] = { 0x1BBF0000, 0x03000FFF };

/* rd_wr of gpio_read_writez: sample the line. */
constexpr uchar GPIO_READ = 1;

constexpr int GPIO_FAIL = 1;

/*
 * false, with gpio_base untouched, when the bridge is not there.  A
 * GPIOBASE that cannot be read, or that would put the block across the end
 * of I/O space (its 32-bit accesses would wrap to the legacy DMA and timer
 * ports at the bottom), leaves gpio_base untouched too, with its own line.
 */
bool discover(const gpio_bridge &bridge)
{
	glent_pci_dev *devp = kernel::pci_get_device(PCI_VENDOR_INTEL, bridge.device, nullptr);
	if (!devp)
		return false;

	uint reg32 = 0;
	int status = kernel::pci_bus_read_config_dword(devp, bridge.gpiobase_reg, &reg32);
	kernel::pci_dev_put(devp);
	if (status != 0 || reg32 == CONFIG_READ_FAILED) {
		kernel::printk("<2>glent: GPIOBASE of 8086:%04x unreadable, no GPIO block\n",
			       bridge.device);
		return true;
	}
	uint base = reg32 & bridge.base_mask;
	if (base + bridge.block_size > IO_SPACE_END) {
		kernel::printk(
			"<2>glent: GPIO block at 0x%04x runs past the end of I/O space, not used\n",
			base);
		return true;
	}
	gpio_base = base;
	return true;
}

ulong line_mask(uchar gpio_bit)
{
	return 1UL << (gpio_bit % GPIO_GROUP_LINES);
}

/* The port of a register of a group. */
ulong reg_port(ulong base, int reg, int grp)
{
	return base + gpio_regs[reg][grp];
}

/* The port of a register of group zero, the only group the "z" operations use. */
ulong group_zero(ulong base, gpio_reg reg)
{
	return reg_port(base, reg, GROUP_ZERO);
}

/* A register's value v with the line's bit m set or cleared. */
ulong with_line(ulong v, ulong m, bool set)
{
	return set ? v | m : v & ~m;
}

/* One read-modify-write of the line's bit in a group-zero register. */
void gpio_update(ulong base, gpio_reg reg, ulong m, bool set)
{
	ulong port = group_zero(base, reg);
	kernel::outl(with_line(kernel::inl(port), m, set), port);
}

/* The line's bit set or cleared in a register that read v: written only if that changes it. */
void update_if_changed(ulong base, gpio_reg reg, gpio_grp grp, ulong v, ulong m, bool set)
{
	ulong changed = with_line(v, m, set);
	if (changed != v)
		kernel::outl(changed, reg_port(base, reg, grp));
}

} // namespace

extern "C" {

ulong gpio_base;

void init_gpio_base(void)
{
	if (!discover(esb6300_bridge))
		kernel::printk("<2>No Pelna GPIO found\n");
}

void init_gpio_base_vask(void)
{
	if (!discover(ich9r_bridge))
		kernel::printk("<2>No Vask GPIO found\n");
}

ulong get_gpio_base(void)
{
	return gpio_base;
}

int gpio_control(uchar gpio_bit, gpio_state state)
{
	ulong base = get_gpio_base();
	if (!base)
		return GPIO_FAIL;

	/* Everything that might be needed is read before anything is decided. */
	ulong regs[GPIO_REGS][GPIO_GROUPS];
	for (int reg = GPIO_USE_SEL; reg <= GP_LVL; reg++)
		for (int grp = GROUP_ZERO; grp <= GROUP_ONE; grp++)
			regs[reg][grp] = kernel::inl(reg_port(base, reg, grp));

	if (gpio_bit >= GPIO_LINES) {
		kernel::printk("Invalid GPIO bit: %d\n", gpio_bit);
		return GPIO_FAIL;
	}
	gpio_grp bit_grp = gpio_bit < GPIO_GROUP_LINES ? GROUP_ZERO : GROUP_ONE;
	ulong m = line_mask(gpio_bit);

	if (!(ESB_USE_SEL_MASK[bit_grp] & m)) {
		/* No line end, unlike the other two: the next line printed runs on. */
		kernel::printk("Invalid GPIO bit: %d", gpio_bit);
		return GPIO_FAIL;
	}

	update_if_changed(base, GPIO_USE_SEL, bit_grp, regs[GPIO_USE_SEL][bit_grp], m, true);

	/* An input-only line stays selected for GPIO use. */
	if (!(ESB_OUTPUT_MASK[bit_grp] & m)) {
		kernel::printk("Invalid GPIO Output bit: %d\n", gpio_bit);
		return GPIO_FAIL;
	}

	update_if_changed(base, GP_IO_SEL, bit_grp, regs[GP_IO_SEL][bit_grp], m, false);
	update_if_changed(base, GP_LVL, bit_grp, regs[GP_LVL][bit_grp], m, state == GPIO_HI);
	return 0;
}

int gpio_controlz(uchar gpio_bit, gpio_state state)
{
	ulong base = get_gpio_base();
	if (!base)
		return GPIO_FAIL;

	ulong m = line_mask(gpio_bit);
	gpio_update(base, GPIO_USE_SEL, m, true);
	gpio_update(base, GP_IO_SEL, m, false);
	gpio_update(base, GP_LVL, m, state == GPIO_HI);
	return 0;
}

int gpio_directionz(uchar gpio_bit, gpio_dir direction)
{
	ulong base = get_gpio_base();
	if (!base)
		return GPIO_FAIL;

	ulong m = line_mask(gpio_bit);
	gpio_update(base, GPIO_USE_SEL, m, true);
	gpio_update(base, GP_IO_SEL, m, direction == GPIO_IN);
	return 0;
}

/*
 * The level is sampled before the line turns input: on a line that was still
 * an output, this is the level it drove.  Callers that want what another
 * device puts on the line make it an input first.  Only read mode exists; any
 * other rd_wr touches nothing and fails.
 */
int gpio_read_writez(uchar gpio_bit, uchar rd_wr, volatile ulong *data)
{
	ulong base = get_gpio_base();
	if (!base || rd_wr != GPIO_READ)
		return GPIO_FAIL;

	uchar bit = gpio_bit % GPIO_GROUP_LINES;
	ulong m = line_mask(gpio_bit);
	gpio_update(base, GPIO_USE_SEL, m, true);
	ulong gpio_io_sel = kernel::inl(group_zero(base, GP_IO_SEL));
	ulong gpio_lvl = kernel::inl(group_zero(base, GP_LVL));
	kernel::outl(gpio_io_sel | m, group_zero(base, GP_IO_SEL));
	*data = (gpio_lvl & m) >> bit;
	return 0;
}

/*
 * Reads only: the level on a line that is a GPIO input, which nothing of
 * ours drives.  1, with nothing stored, when the line is not a GPIO input
 * (its GP_LVL bit would be our own latch) or no block is known.
 */
int gpio_input_levelz(uchar gpio_bit, volatile ulong *data)
{
	ulong base = get_gpio_base();
	if (!base)
		return GPIO_FAIL;

	uchar bit = gpio_bit % GPIO_GROUP_LINES;
	ulong m = line_mask(gpio_bit);
	ulong gpio_use_sel = kernel::inl(group_zero(base, GPIO_USE_SEL));
	ulong gpio_io_sel = kernel::inl(group_zero(base, GP_IO_SEL));
	if (!(gpio_use_sel & gpio_io_sel & m))
		return GPIO_FAIL;
	*data = (kernel::inl(group_zero(base, GP_LVL)) & m) >> bit;
	return 0;
}

} // extern "C"

} // namespace glent
