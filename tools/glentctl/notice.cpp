// SPDX-License-Identifier: MIT OR GPL-2.0
#include "notice.h"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace glentctl {

SlowNotice::SlowNotice(bool enabled, std::string text) : text_(std::move(text))
{
	if (!enabled)
		return;
	// The waiter takes no signal: --timeout's SIGALRM is for the thread in
	// the call, which it is to interrupt.
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &old);
	waiter_ = std::thread([this] {
		std::unique_lock<std::mutex> hold(mutex_);
		if (done_.wait_for(hold, patience, [this] { return finished_; }))
			return;
		std::string line = "glentctl: " + text_ + "\n";
		// One write: the line never mixes with other output.
		ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
		(void)ignored;
	});
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

SlowNotice::~SlowNotice()
{
	if (!waiter_.joinable())
		return;
	{
		std::lock_guard<std::mutex> hold(mutex_);
		finished_ = true;
	}
	done_.notify_one();
	waiter_.join();
}

bool SlowNotice::stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

} // namespace glentctl
