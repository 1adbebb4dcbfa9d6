/* Placeholder until the chipset GPIO layer lands: touches nothing. */
#include "ich_gpio.h"

namespace glent {

extern "C" {
ulong gpio_base;
void init_gpio_base(void) {}
void init_gpio_base_vask(void) {}
ulong get_gpio_base(void) { return gpio_base; }
}

} // namespace glent
