// SPDX-License-Identifier: MIT OR GPL-2.0
// The module's device node through plain POSIX calls.
#include "device.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace glentctl {

namespace {

class RealDevice : public Device {
public:
	RealDevice(std::string path, Board board) : path_(std::move(path)), board_(board) {}
	~RealDevice() override { close(); }

	std::string path() const override { return path_; }
	Board board() const override { return board_; }

	Outcome open() override
	{
		Outcome o;
		do
			fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
		while (fd_ < 0 && errno == EINTR);
		if (fd_ < 0)
			o.error = errno;
		return o;
	}

	Outcome write(const Bytes &bytes) override
	{
		Outcome o;
		ssize_t n;
		do
			n = ::write(fd_, bytes.data(), bytes.size());
		while (n < 0 && errno == EINTR);
		if (n < 0)
			o.error = errno;
		else
			o.result = n;
		return o;
	}

	Outcome read(std::size_t len) override
	{
		Outcome o;
		o.data.resize(len);
		ssize_t n;
		do
			n = ::read(fd_, o.data.data(), len);
		while (n < 0 && errno == EINTR);
		if (n < 0) {
			o.error = errno;
			o.data.clear();
		} else {
			o.result = n;
			o.data.resize(static_cast<std::size_t>(n));
		}
		return o;
	}

	void close() override
	{
		if (fd_ >= 0)
			::close(fd_);
		fd_ = -1;
	}

private:
	std::string path_;
	Board board_;
	int fd_ = -1;
};

} // namespace

std::unique_ptr<Device> make_real_device(const std::string &path, Board board)
{
	return std::make_unique<RealDevice>(path, board);
}

} // namespace glentctl
