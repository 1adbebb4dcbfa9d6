// SPDX-License-Identifier: MIT OR GPL-2.0
// Memory of a long run: N exchanges on the UART board (the 16-byte frame of
// the benchmark's row), each followed by what an iteration of the benchmark
// forgets, with the heap in use and the resident size before and after.
// With --i2c, N 4-byte writes on the I2C board instead.  A fixed amount of
// work, also for counting instructions (valgrind --tool=callgrind).
//
//   glent-soak [--i2c] [exchanges] [frame length]     100000 and 16 by default
#include "rigs.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Memory {
	double heap_mb;     // allocated and not freed
	double resident_mb; // the process's resident set
};

Memory memory()
{
	Memory m{};
	struct mallinfo2 mi = mallinfo2();
	m.heap_mb = static_cast<double>(mi.uordblks + mi.hblkhd) / (1 << 20);
	long pages = 0, resident = 0;
	if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
		if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
			resident = 0;
		std::fclose(f);
	}
	m.resident_mb = static_cast<double>(resident) * 4096 / (1 << 20);
	return m;
}

int run_i2c(long n)
{
	bench::I2cRig rig(bench::Records::host);
	rig.set_command(4);
	const Memory before = memory();
	for (long i = 1; i <= n; ++i) {
		bench::require(rig.write() == 0, "I2C write " + std::to_string(i));
		rig.clear();
	}
	const Memory after = memory();
	std::printf("%ld I2C writes: heap %.1f MB before, %.1f MB after; resident %.1f MB, %.1f MB\n", n,
		    before.heap_mb, after.heap_mb, before.resident_mb, after.resident_mb);
	return 0;
}

int run_uart(long n, std::size_t frame)
{
	bench::UartRig rig(bench::Records::host);
	rig.answer({0xC0, 0xC1}, bench::test_frame(frame));
	const Memory before = memory();
	std::printf("%-12s %12s %14s\n", "exchanges", "heap MB", "resident MB");
	std::printf("%-12d %12.1f %14.1f\n", 0, before.heap_mb, before.resident_mb);
	for (long i = 1; i <= n; ++i) {
		bench::require(rig.exchange() == 0, "exchange " + std::to_string(i));
		rig.forget();
		if (i % (n >= 10 ? n / 10 : 1) == 0) {
			const Memory m = memory();
			std::printf("%-12ld %12.1f %14.1f\n", i, m.heap_mb, m.resident_mb);
		}
	}
	return 0;
}

int run(int argc, char **argv)
{
	if (argc > 1 && std::string(argv[1]) == "--i2c")
		return run_i2c(argc > 2 ? std::atol(argv[2]) : 100000);
	const long n = argc > 1 ? std::atol(argv[1]) : 100000;
	const std::size_t frame = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16;
	if (n <= 0 || frame < 4 || frame > 259) {
		std::fprintf(stderr, "usage: %s [exchanges] [frame length 4..259]\n", argv[0]);
		return 2;
	}
	return run_uart(n, frame);
}

} // namespace

int main(int argc, char **argv)
{
	try {
		return run(argc, argv);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "glent-soak: %s\n", e.what());
		return 1;
	}
}
