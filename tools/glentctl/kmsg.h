// SPDX-License-Identifier: MIT OR GPL-2.0
// The kernel's log lines as /dev/kmsg hands them out, for a real device:
// what the module printed while a call ran, with its level.
//
// Each read() of /dev/kmsg gives one record, "PRIORITY,SEQUENCE,MICROSECONDS,
// FLAGS;TEXT\n", then lines " KEY=VALUE\n" of its dictionary; the priority
// is facility * 8 + level, facility 0 being the kernel's own (user space that
// writes to /dev/kmsg gets facility 1).  A reader opened and moved to the end
// sees only the records logged from then on, each once; one that falls behind
// the ring buffer gets EPIPE once and goes on with the oldest record left.
#pragma once

#include "device.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glentctl {

// A record of the kernel's facility; nothing for anything else.
std::optional<KernelLine> parse_kmsg_record(std::string_view record);

// Why path cannot be read, in one line, from the open's errno and the
// sysctl kernel.dmesg_restrict (-1: not known).
std::string kmsg_problem(const std::string &path, int error, int dmesg_restrict);

class KernelLog {
public:
	// Opens path (the kernel's /dev/kmsg) at its end.
	explicit KernelLog(const std::string &path = "/dev/kmsg");
	~KernelLog();
	KernelLog(const KernelLog &) = delete;
	KernelLog &operator=(const KernelLog &) = delete;

	bool readable() const { return fd_ >= 0; }
	// Empty when readable.
	const std::string &problem() const { return problem_; }
	// The kernel's records logged since the last call (or the open).
	std::vector<KernelLine> take();

private:
	int fd_ = -1;
	std::string problem_;
};

} // namespace glentctl
