/* Placeholder until the serial link lands: touches nothing. */
#include "x86_duart.h"

namespace glent {

extern "C" {
void x86_uart_init(int) {}
int pelna_glent_ovk_reset(void) { return 1; }
}

} // namespace glent
