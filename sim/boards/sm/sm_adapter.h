// SPDX-License-Identifier: MIT OR GPL-2.0
// The I2C board as the tools drive it (sim/boards/board_table.h): the
// controller answers every read with the 4 bytes it is given.
#pragma once

#include "sim/boards/board_table.h"

#include <memory>
#include <vector>

namespace sim {

std::unique_ptr<Board> attach_sm(Host &host);
// The controller's fault modes, then the bridge's.
std::vector<const FaultRow *> sm_fault_rows();

} // namespace sim
