// SPDX-License-Identifier: MIT OR GPL-2.0
// SIGINT as ping takes it.  The first Ctrl-C ends the run after the call in
// hand: a call blocked where a signal ends it (a FIFO, the module's wait for
// its lock) returns EINTR at once, one in the module's own waits (its sleeps
// and busy-waits, which take no signal) runs to its end; then the summary is
// printed and the exit status is 130.  A second SIGINT changes nothing: the
// module's call cannot be hurried, and timeout(1) sends its signal to the
// command and then to the command's process group, twice in a row.
// SIGQUIT (Ctrl-\) still ends glentctl at once, without the summary.
#pragma once

namespace glentctl::interrupt {

// Catches the next SIGINT, and forgets any that came before.
void catch_next();
// A SIGINT came since catch_next().
bool requested();

} // namespace glentctl::interrupt
