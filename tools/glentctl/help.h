// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl's help: what --help and COMMAND --help print besides the options'
// own lines.
#pragma once

namespace CLI {
class App;
}

namespace glentctl {

// Gives app, glentctl's command line with its options declared, the rest of
// its help: the description, the usage lines (as README.md and glentctl(1)
// show them too), the commands with their examples, the forms of HEX, the
// fault modes and the exit statuses.  The commands are there for the help
// alone: split_words and typed_step parse them.
void describe(CLI::App &app);

} // namespace glentctl
