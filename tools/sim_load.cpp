// Loads the module into the simulated host, opens, writes, reads and closes
// the device once, unloads, and prints the kernel log with virtual times.
//   glent-sim-load [pelna|sm|none]
#include "sim/host.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
	std::string board = argc > 1 ? argv[1] : "pelna";
	if (board != "pelna" && board != "sm" && board != "none") {
		std::fprintf(stderr, "usage: %s [pelna|sm|none]\n", argv[0]);
		return 2;
	}
	sim::Host host;
	host.set_board(board == "pelna", board == "sm");
	int rc = host.load();
	std::printf("load on board %s: %d\n", board.c_str(), rc);
	if (rc != 0)
		return 1;
	int fd = host.open();
	std::printf("open: %d\n", fd);
	sim::UserBuffer buf = host.user.alloc(260);
	std::printf("write 01 02: %ld\n", static_cast<long>(host.write(fd, {0x01, 0x02})));
	std::printf("read: %ld\n", static_cast<long>(host.read(fd, buf)));
	host.close(fd);
	std::printf("unload: %d\n", host.unload());
	std::printf("virtual time %.3f ms, %zu port accesses, kernel log:\n", host.clock.now() / 1e6,
		    host.ports.log().size());
	for (const sim::LogLine &l : host.log.lines())
		std::printf("  [%12.6f] %s%s", l.time / 1e9, l.raw.c_str(), l.raw.empty() || l.raw.back() != '\n' ? "\n" : "");
	return 0;
}
