// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl's interactive mode (glentctl shell, or no command on a
// terminal): one command a line in a script's words, each run as soon as it
// is typed on the device opened once for the session (so one controller
// reset on the UART board), its answer printed with its times and the
// kernel's lines.
#pragma once

#include "cli.h"
#include "session.h"

namespace glentctl {

// Reads lines from standard input until its end (Ctrl-D) or "quit"; the
// status of the session's first failure, as with --keep-going.  On a
// terminal there is a prompt, and line editing and history where glentctl
// is built with libedit.
int run_shell(const Options &o, Session &session);

} // namespace glentctl
