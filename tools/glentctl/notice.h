// SPDX-License-Identifier: MIT OR GPL-2.0
// A line on standard error when a call to the device keeps the user waiting.
//
// The first call after opening the device on the UART board waits for the
// controller's reset (1.3 s, asleep), and a write to a controller that does
// not answer runs into the receive timeout of every frame byte (about
// 1.45 s).  When standard error is a terminal and the call has not returned
// after a moment, one line says what it waits for; it is never printed into
// a pipe or a file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace glentctl {

class SlowNotice {
public:
	static constexpr std::chrono::milliseconds patience{300};

	// Does nothing unless enabled.
	SlowNotice(bool enabled, std::string text);
	~SlowNotice();
	SlowNotice(const SlowNotice &) = delete;
	SlowNotice &operator=(const SlowNotice &) = delete;

	// Whether standard error is a terminal.
	static bool stderr_is_terminal();

private:
	std::string text_;
	std::mutex mutex_;
	std::condition_variable done_;
	bool finished_ = false;
	std::thread waiter_;
};

} // namespace glentctl
