/* Placeholder until the I2C link lands: touches nothing. */
#include "bitbang_i2c.h"

namespace glent {

extern "C" {
int vask_glent_ovk_reset(void) { return 1; }
int bitbang_i2c_write(char *, int) { return 0; }
int bitbang_i2c_read(uchar *) { return 0; }
}

} // namespace glent
