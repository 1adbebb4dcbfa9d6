// SPDX-License-Identifier: MIT OR GPL-2.0
// The UART board as the tools drive it (sim/boards/board_table.h): the
// controller answers every command with the one frame it is given, or as
// the model does when it is given none.
#pragma once

#include "sim/boards/board_table.h"

#include <memory>
#include <vector>

namespace sim {

std::unique_ptr<Board> attach_pelna(Host &host);
// The controller's fault modes, then the UART's and the bridge's.
std::vector<const FaultRow *> pelna_fault_rows();

} // namespace sim
