// SPDX-License-Identifier: MIT OR GPL-2.0
// The module's device node through plain POSIX calls.
#include "device.h"

#include "interrupt.h"
#include "kmsg.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

namespace glentctl {

namespace {

// glent's node: the misc major and the module's fixed minor.
constexpr unsigned misc_major = 10;
constexpr unsigned glent_minor = 3;

std::uint64_t monotonic_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// --timeout: SIGALRM at the deadline, without SA_RESTART, so that a call
// blocked where a signal may end it (a FIFO, the module's wait for its
// lock) returns EINTR.  It comes again every 50 ms after the deadline: a
// signal that lands just before the call would otherwise be lost.  A wait
// that no signal ends (the module's sleeps and busy-waits) runs to its end.
volatile std::sig_atomic_t deadline_passed = 0;

void on_alarm(int) { deadline_passed = 1; }

class Deadline {
public:
	explicit Deadline(std::optional<std::uint64_t> ns) : armed_(ns.has_value())
	{
		if (!armed_)
			return;
		deadline_passed = 0;
		struct sigaction sa {};
		sa.sa_handler = on_alarm;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGALRM, &sa, &old_);
		itimerval t{};
		t.it_value = {static_cast<time_t>(*ns / 1'000'000'000u),
			      static_cast<suseconds_t>(*ns % 1'000'000'000u / 1000)};
		if (t.it_value.tv_sec == 0 && t.it_value.tv_usec == 0)
			t.it_value.tv_usec = 1;
		t.it_interval = {0, 50'000};
		setitimer(ITIMER_REAL, &t, nullptr);
	}
	~Deadline()
	{
		if (!armed_)
			return;
		itimerval off{};
		setitimer(ITIMER_REAL, &off, nullptr);
		sigaction(SIGALRM, &old_, nullptr);
	}
	Deadline(const Deadline &) = delete;
	Deadline &operator=(const Deadline &) = delete;

	// A call that returned EINTR: at its deadline, not to be made again.
	bool passed() const { return armed_ && deadline_passed; }

private:
	bool armed_;
	struct sigaction old_ {};
};

class RealDevice : public Device {
public:
	explicit RealDevice(const RealDeviceSettings &s) : s_(s), start_(monotonic_ns())
	{
		if (s_.kernel_log)
			log_.emplace();
	}
	~RealDevice() override { close(); }

	std::string path() const override { return s_.path; }
	const sim::BoardInfo *board() const override { return s_.board; }
	std::string log_problem() const override { return log_ ? log_->problem() : ""; }

	Outcome open() override
	{
		return call([&](Outcome &) {
			return static_cast<long>(fd_ = ::open(s_.path.c_str(), O_RDWR | O_CLOEXEC)) < 0 ? -1L : 0L;
		});
	}

	Outcome write(const Bytes &bytes) override
	{
		return call([&](Outcome &) { return static_cast<long>(::write(fd_, bytes.data(), bytes.size())); });
	}

	Outcome read(std::size_t len) override
	{
		Outcome o = call([&](Outcome &out) {
			out.data.resize(len);
			return static_cast<long>(::read(fd_, out.data.data(), len));
		});
		o.data.resize(o.ok() ? static_cast<std::size_t>(o.result) : 0);
		return o;
	}

	void close() override
	{
		if (fd_ >= 0)
			::close(fd_);
		fd_ = -1;
	}

	void pause(std::uint64_t ns) override
	{
		timespec t{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
		while (nanosleep(&t, &t) != 0 && errno == EINTR && !interrupt::requested()) {
		}
	}

private:
	// One system call, made again when a signal other than the deadline's
	// cut it short; timed, and with the kernel's lines logged meanwhile.
	template <typename F> Outcome call(F syscall)
	{
		Outcome o;
		if (log_)
			log_->take(); // not this call's
		const std::uint64_t begin = monotonic_ns();
		{
			Deadline deadline(s_.timeout_ns);
			long r;
			do
				r = syscall(o);
			while (r < 0 && errno == EINTR && !deadline.passed() && !interrupt::requested());
			if (r < 0) {
				o.error = errno;
				o.timed_out = errno == EINTR && deadline.passed();
				o.interrupted = errno == EINTR && !o.timed_out;
			} else {
				o.result = r;
			}
		}
		const std::uint64_t end = monotonic_ns();
		o.start_ns = begin - start_;
		o.length_ns = end - begin;
		if (log_ && log_->readable()) {
			o.log = log_->take();
			o.log_read = true;
		}
		return o;
	}

	RealDeviceSettings s_;
	std::uint64_t start_;
	std::optional<KernelLog> log_;
	int fd_ = -1;
};

const char *kind_of(mode_t mode)
{
	if (S_ISREG(mode))
		return "a regular file";
	if (S_ISDIR(mode))
		return "a directory";
	if (S_ISFIFO(mode))
		return "a FIFO";
	if (S_ISSOCK(mode))
		return "a socket";
	if (S_ISBLK(mode))
		return "a block device";
	return "not a device";
}

std::string base_name(const std::string &path)
{
	std::string name = path;
	if (char *real = realpath(path.c_str(), nullptr)) {
		name = real;
		std::free(real);
	}
	std::size_t slash = name.find_last_of('/');
	return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The names the kernel gives number in a list of "NUMBER NAME" lines: the
// character majors of /proc/devices (up to its block devices), or the misc
// minors of /proc/misc.
std::string listed_names(const char *list, unsigned number)
{
	std::ifstream in(list);
	std::string names;
	for (std::string line; std::getline(in, line) && line != "Block devices:";) {
		std::istringstream words(line);
		unsigned n;
		std::string name;
		if (words >> n >> name && n == number)
			names += (names.empty() ? "" : ", ") + name;
	}
	return names;
}

} // namespace

std::string node_owner(const std::string &path)
{
	struct stat st;
	if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
		return "";
	const unsigned major_number = major(st.st_rdev), minor_number = minor(st.st_rdev);
	if (major_number == misc_major && minor_number == glent_minor)
		return "";
	const bool misc = major_number == misc_major;
	const char *list = misc ? "/proc/misc" : "/proc/devices";
	const std::string names = listed_names(list, misc ? minor_number : major_number);
	return "the character device " + std::to_string(major_number) + ":" + std::to_string(minor_number) +
	       (names.empty() ? ""
			      : std::string(" of ") + (misc ? "the misc device " : "") + names + " (" + list + ")");
}

std::unique_ptr<Device> make_real_device(const RealDeviceSettings &settings)
{
	return std::make_unique<RealDevice>(settings);
}

std::string check_device_node(const std::string &path, bool &refused)
{
	refused = false;
	struct stat st;
	if (::stat(path.c_str(), &st) != 0)
		return "";
	const std::string glent = "glent's device is the misc character device 10:3, /dev/glent";
	if (!S_ISCHR(st.st_mode)) {
		refused = true;
		return path + " is " + kind_of(st.st_mode) + ", not a character device; " + glent +
		       " (--force uses it all the same)";
	}
	const unsigned major_number = major(st.st_rdev), minor_number = minor(st.st_rdev);
	const std::string name = base_name(path);
	if (major_number == misc_major && minor_number == glent_minor && name == "glent")
		return "";
	return path + " is the character device " + std::to_string(major_number) + ":" + std::to_string(minor_number) +
	       " named " + name + ", not glent's (misc 10:3, named glent); going on (--force: no warning)";
}

} // namespace glentctl
