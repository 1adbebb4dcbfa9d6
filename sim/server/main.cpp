// SPDX-License-Identifier: MIT OR GPL-2.0
// glent-board-server: a simulated board served to qemu over vfio-user (see
// board_server.h and docs/real-kernel.md).
//
//   glent-board-server [--sm SOCKET] [--pelna SOCKET] [--serial SOCKET]
//                      [--vcd FILE] [--report FILE] [--fault NAME[:ARG]]...
//
// It listens on each SOCKET before it serves anything, so a caller waits for
// the socket files to appear and then starts qemu with, for the I2C board,
//   -device '{"driver":"vfio-user-pci","socket":{"path":"SOCKET","type":"unix"},"addr":"1f.0"}'
// and for the UART board the same for its bridge, plus
//   -chardev socket,id=com2,path=SERIAL,server=off -serial chardev:com2
// as qemu's second serial port.  It ends when qemu has closed every
// connection, or on SIGTERM, and writes the VCD and the report then.
#include "sim/server/board_server.h"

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
		       "the UART board's controller, on this socket for qemu's second serial port (without --pelna: "
		       "the board without its bridge)");
	app.add_option("--vcd", o.vcd, "writes the board's lines here when it ends, in host time since its start");
	app.add_option("--report", o.report, "writes the models' findings here when it ends");
	app.add_option("--fault", o.faults,
		       "a fault mode of the board's controller from the start, as glentctl --fault takes it");
	CLI11_PARSE(app, argc, argv);
	if (o.sm_socket.empty() && o.pelna_socket.empty() && o.serial_socket.empty()) {
		std::fprintf(stderr, "glent-board-server: nothing to serve: give --sm, --pelna or --serial\n");
		return 2;
	}
	if (!o.pelna_socket.empty() && o.serial_socket.empty()) {
		std::fprintf(stderr, "glent-board-server: the UART board's controller needs --serial\n");
		return 2;
	}
	sim::server::BoardServer server(o);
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
