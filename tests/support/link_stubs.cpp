// SPDX-License-Identifier: MIT OR GPL-2.0
// The links of the driver core, replaced by stubs that report each call.
#include "glent/bitbang_i2c.h"
#include "glent/ich_gpio.h"
#include "glent/smart_cookie.h"
#include "glent/x86_duart.h"

extern "C" long glent_stub_call(const char *op, long arg, const void *bytes, long nbytes, void *buffer, void *length);

namespace glent {

extern "C" {

ulong gpio_base;

void init_gpio_base(void) { glent_stub_call("init_gpio_base", 0, nullptr, 0, nullptr, nullptr); }

void init_gpio_base_vask(void) { glent_stub_call("init_gpio_base_vask", 0, nullptr, 0, nullptr, nullptr); }

void x86_uart_init(int port) { glent_stub_call("x86_uart_init", port, nullptr, 0, nullptr, nullptr); }

int pelna_glent_ovk_reset(void)
{
	return static_cast<int>(glent_stub_call("pelna_glent_ovk_reset", 0, nullptr, 0, nullptr, nullptr));
}

// Only the UART link's memory of what it has logged in a call: nothing for
// the driver core's tests to see.
void scc_link_call_begins(void) {}

int vask_glent_ovk_reset(void)
{
	return static_cast<int>(glent_stub_call("vask_glent_ovk_reset", 0, nullptr, 0, nullptr, nullptr));
}

scc_return_status_t scc_process_cmd(void *cmd, ushort cmd_length, uchar *resp_buffer, uint *resp_length)
{
	return static_cast<scc_return_status_t>(
		glent_stub_call("scc_process_cmd", cmd_length, cmd, cmd_length, resp_buffer, resp_length));
}

int bitbang_i2c_write(char *i2c_cmd, int msg_size)
{
	return static_cast<int>(glent_stub_call("bitbang_i2c_write", msg_size, i2c_cmd, msg_size, i2c_cmd, nullptr));
}

int bitbang_i2c_read(uchar *rx_buffer)
{
	return static_cast<int>(glent_stub_call("bitbang_i2c_read", 0, nullptr, 0, rx_buffer, nullptr));
}

} // extern "C"

} // namespace glent
