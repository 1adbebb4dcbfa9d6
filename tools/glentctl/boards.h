// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl's words for the boards, every one built from the board table:
// the names its options take, the lists its help and messages give, and the
// fault modes of each board's controller.
#pragma once

#include "device.h"

#include <string>
#include <vector>

namespace glentctl {

// The names --sim takes (every board, neither flag last), or --board (the
// boards with a link).
std::vector<std::string> board_names(bool with_link_only);
// "pelna|sm|LAST": the boards' own names, for an option's type name.
std::string board_choices(const char *last);
// "pelna (or uart), sm (or vask, i2c) or LAST": every name a board is known by.
std::string board_list(const std::string &last);
// "--sim pelna or --sim sm": the boards with a controller, or every board.
std::string sim_boards(bool all = false);
// A name that --sim or --board has let through.
const sim::BoardInfo *board_named(const std::string &name);
// Every board's controller with its fault modes, as help lists them.
std::string fault_lists();

} // namespace glentctl
