// SPDX-License-Identifier: MIT OR GPL-2.0
#include "kmsg.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace glentctl {

namespace {

// The longest record the kernel hands out is about 1 KiB of text and its
// dictionary; a read into a smaller buffer fails with EINVAL.
constexpr std::size_t record_buffer = 8192;

std::optional<unsigned long long> number(std::string_view s)
{
	unsigned long long n = 0;
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
	if (s.empty() || ec != std::errc() || end != s.data() + s.size())
		return std::nullopt;
	return n;
}

int dmesg_restrict()
{
	std::ifstream in("/proc/sys/kernel/dmesg_restrict");
	int v = -1;
	if (!(in >> v))
		return -1;
	return v;
}

} // namespace

std::optional<KernelLine> parse_kmsg_record(std::string_view record)
{
	const std::size_t semicolon = record.find(';');
	if (semicolon == std::string_view::npos)
		return std::nullopt;
	std::string_view prefix = record.substr(0, semicolon);
	std::string_view fields[3];
	for (std::string_view &f : fields) {
		const std::size_t comma = prefix.find(',');
		if (comma == std::string_view::npos)
			return std::nullopt;
		f = prefix.substr(0, comma);
		prefix.remove_prefix(comma + 1);
	}
	const auto priority = number(fields[0]);
	const auto microseconds = number(fields[2]);
	if (!priority || !microseconds || *priority >> 3 != 0)
		return std::nullopt;
	std::string_view text = record.substr(semicolon + 1);
	text = text.substr(0, text.find('\n'));
	KernelLine line;
	line.time_ns = *microseconds * 1000;
	line.level = static_cast<int>(*priority & 7);
	// As the module printed it: a line of its own, "<N>" before it.
	line.text = std::string(text) + "\n";
	line.raw = "<" + std::to_string(line.level) + ">" + line.text;
	return line;
}

std::string kmsg_problem(const std::string &path, int error, int restrict_value)
{
	std::string why = "the kernel's lines are not shown: cannot read " + path + ": " + std::strerror(error);
	if ((error == EPERM || error == EACCES) && restrict_value == 1)
		why += " (kernel.dmesg_restrict is 1: only root, or CAP_SYSLOG, may read it)";
	else if (error == EPERM || error == EACCES)
		why += " (only root, or CAP_SYSLOG, may read it here)";
	return why + "; sudo dmesg or journalctl -k shows them";
}

KernelLog::KernelLog(const std::string &path)
{
	fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd_ < 0) {
		problem_ = kmsg_problem(path, errno, dmesg_restrict());
		return;
	}
	// From here on only: what was logged before this run is not its.
	if (::lseek(fd_, 0, SEEK_END) < 0) {
		problem_ = kmsg_problem(path, errno, -1);
		::close(fd_);
		fd_ = -1;
	}
}

KernelLog::~KernelLog()
{
	if (fd_ >= 0)
		::close(fd_);
}

std::vector<KernelLine> KernelLog::take()
{
	std::vector<KernelLine> lines;
	if (fd_ < 0)
		return lines;
	std::string buf(record_buffer, '\0');
	for (;;) {
		ssize_t n = ::read(fd_, buf.data(), buf.size());
		if (n < 0 && (errno == EINTR || errno == EPIPE))
			continue; // EPIPE: records lost to the ring buffer; the next read goes on
		if (n <= 0)
			break; // EAGAIN: nothing more for now
		if (auto line = parse_kmsg_record(std::string_view(buf.data(), static_cast<std::size_t>(n))))
			lines.push_back(*line);
	}
	return lines;
}

} // namespace glentctl
