/* Placeholder until the SCC exchange lands: touches nothing. */
#include "smart_cookie.h"

namespace glent {

extern "C" {
const ushort flow_control_window_size = 8;
scc_return_status_t scc_process_cmd(void *, ushort, uchar *, uint *) { return SCC_OK; }
}

} // namespace glent
