// SPDX-License-Identifier: MIT OR GPL-2.0
// glent-board-server: a simulated board served to qemu over vfio-user (see
// board_server.h and docs/real-kernel.md).
//
//   glent-board-server [--sm SOCKET] [--pelna SOCKET] [--serial SOCKET]
//                      [--vcd FILE] [--report FILE] [--fault NAME[:ARG]]...
//                      [--once] [--check]
//   glent-board-server --list-faults
//
// It checks every option first (--check: and only that), then listens on
// each SOCKET before it serves anything, so a caller waits for the socket
// files to appear and then starts qemu with, for the I2C board,
//   -device '{"driver":"vfio-user-pci","socket":{"path":"SOCKET","type":"unix"},"addr":"1f.0"}'
// and for the UART board the same for its bridge, plus
//   -chardev socket,id=com2,path=SERIAL,server=on,wait=off,telnet=on -serial chardev:com2
// as qemu's second serial port, a socket of qemu's that the server connects
// to once qemu has made it (telnet carries a break to qemu's 16550).  The sockets are its owner's alone (mode
// 0700 whatever the umask); put them in a directory of one's own, such as
// $XDG_RUNTIME_DIR or one that mktemp -d made.  A path another server
// listens on is refused (EADDRINUSE).  It serves until SIGTERM or SIGINT,
// qemu coming and going (a client that comes back finds the board as it
// left it), or with --once until qemu has closed every connection, and
// writes the VCD and the report then.  Exit status: 0; 1 when a socket
// could not be made or a file written; 2 for a bad option or a fault the
// served board cannot show, said before any socket exists.
#include "sim/server/board_server.h"
#include "sim/server/served_faults.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

namespace {

int serve(int argc, char **argv)
{
	sim::server::Options o;
	CLI::App app{"Serves a simulated board to qemu over vfio-user: the LPC bridge with its GPIO block, and the "
		     "I2C bus and controller or the serial controller behind it."};
	app.add_option("--sm", o.sm_socket, "the I2C board: its ICH9R bridge (8086:2916) on this socket");
	app.add_option("--pelna", o.pelna_socket, "the UART board: its 6300ESB bridge (8086:25A1) on this socket");
	app.add_option("--serial", o.serial_socket,
		       "the UART board's controller, on qemu's second serial port: the telnet socket qemu makes "
		       "here, connected to when it is there (without --pelna: the board without its bridge)");
	app.add_option("--vcd", o.vcd, "writes the board's lines here when it ends, in host time since its start");
	app.add_option("--report", o.report, "writes the models' findings here when it ends");
	app.add_option("--fault", o.faults,
		       "a fault mode of the board's controller from the start, as glentctl --fault takes it, of "
		       "those the served board shows (--list-faults)");
	app.add_flag("--once", o.once, "ends when every socket has had its client and all have gone");
	bool check = false, list = false;
	app.add_flag("--check", check, "checks the options and ends: status 0, or 2 with what is wrong");
	app.add_flag("--list-faults", list, "lists the faults each board shows served, and those it cannot");
	CLI11_PARSE(app, argc, argv);
	if (list) {
		std::fputs(sim::server::served_fault_list().c_str(), stdout);
		return 0;
	}
	sim::server::BoardServer server(o);
	if (check) {
		const std::string problem = server.check();
		if (!problem.empty())
			std::fprintf(stderr, "glent-board-server: %s\n", problem.c_str());
		return problem.empty() ? 0 : 2;
	}
	return server.run();
}

} // namespace

int main(int argc, char **argv)
{
	// Whatever the options or the models throw (out of memory, say) ends
	// the server with its reason and exit status 1, not with an abort.
	try {
		return serve(argc, argv);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "glent-board-server: %s\n", e.what());
		return 1;
	}
}
