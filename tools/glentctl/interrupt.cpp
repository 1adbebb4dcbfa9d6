// SPDX-License-Identifier: MIT OR GPL-2.0
#include "interrupt.h"

#include <csignal>

namespace glentctl::interrupt {

namespace {

volatile std::sig_atomic_t came = 0;

void on_sigint(int) { came = 1; }

} // namespace

void catch_next()
{
	came = 0;
	// No SA_RESTART: a blocked call returns EINTR.
	struct sigaction sa {};
	sa.sa_handler = on_sigint;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
}

bool requested() { return came != 0; }

} // namespace glentctl::interrupt
