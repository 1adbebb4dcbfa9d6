// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/host/workqueue.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace sim {

// Runs one work item on a real thread that takes turns with the rest of the host. The flag
// thread_has_cpu_, guarded by mutex_, says whose turn it is: hand_over() gives the turn to the
// kernel thread and blocks, yield() gives it back. queue() only marks the work; the run starts
// from return_to_user(), a clock event or an idle step once can_run() agrees, or straight after
// the run before it. sleep() and wait_until() belong on the kernel thread, since they park the
// caller.
Workqueue::Workqueue(Clock &clock) : clock_(clock) {}

Workqueue::~Workqueue()
{
	if (!thread_.joinable())
		return;
	// The module's code is never left half way: a work item under way ends.
	// One that can never go on leaves the host no way out but to stop.
	try {
		idle_until([this] { return !running(); });
		std::unique_lock<std::mutex> hold(mutex_);
		clock_.cancel(wake_event_);
		clock_.cancel(start_event_);
		// thread_main() tests quit_ before pending_, so a run that has not begun is dropped. The
		// lock is released before join() because the thread needs it to leave.
		quit_ = true;
		thread_has_cpu_ = true;
		changed_.notify_all();
		hold.unlock();
		thread_.join();
	} catch (const std::exception &e) {
		std::fprintf(stderr, "simulated host: the work item cannot end: %s\n", e.what());
		std::abort();
	}
}

void Workqueue::init(void (*fn)(void))
{
	std::lock_guard<std::mutex> hold(mutex_);
	fn_ = fn;
}

bool Workqueue::queue()
{
	std::unique_lock<std::mutex> hold(mutex_);
	if (!fn_)
		throw std::logic_error("a work item queued before it was set up");
	if (pending_)
		return false;
	if (!thread_.joinable()) {
		thread_ = std::thread([this] { thread_main(); });
		// The new thread stops at mutex_, held here, so its id is stored before it can run any
		// work.
		thread_id_ = thread_.get_id();
	}
	pending_ = true;
	queued_at_ = clock_.now();
	// A thread in the middle of a run takes the next one as soon as it ends.
	if (start_delay == 0 || running_) {
		start_due_ = true;
	} else {
		start_due_ = false;
		start_event_ = clock_.at(clock_.now() + start_delay, [this] {
			std::unique_lock<std::mutex> h(mutex_);
			start_event_ = 0;
			start_due_ = true;
			// If the kernel thread itself moved the clock to this event, it cannot hand over to
			// itself. start_due_ stays set, and thread_main() takes the run when the present one
			// ends.
			if (!on_thread() && can_run())
				hand_over(h);
		});
	}
	return true;
}

void Workqueue::cancel_sync()
{
	if (on_thread())
		throw std::logic_error("a work item that waits for itself");
	{
		std::lock_guard<std::mutex> hold(mutex_);
		pending_ = false;
		start_due_ = false;
		clock_.cancel(start_event_);
		start_event_ = 0;
	}
	idle_until([this] { return !running(); });
}

void Workqueue::return_to_user()
{
	if (on_thread())
		return;
	std::unique_lock<std::mutex> hold(mutex_);
	if (can_run())
		hand_over(hold);
}

bool Workqueue::thread_waiting() const
{
	std::lock_guard<std::mutex> hold(mutex_);
	return running_ && !thread_has_cpu_;
}

bool Workqueue::running() const
{
	std::lock_guard<std::mutex> hold(mutex_);
	return running_;
}

bool Workqueue::busy() const
{
	std::lock_guard<std::mutex> hold(mutex_);
	return pending_ || running_;
}

void Workqueue::sleep(Nanos dt)
{
	std::unique_lock<std::mutex> hold(mutex_);
	woken_ = false;
	wake_event_ = clock_.at(clock_.now() + dt, [this] {
		std::unique_lock<std::mutex> h(mutex_);
		wake_event_ = 0;
		woken_ = true;
		hand_over(h);
	});
	yield(hold, Park::asleep);
}

void Workqueue::wait_until(std::function<bool()> free)
{
	std::unique_lock<std::mutex> hold(mutex_);
	free_ = std::move(free);
	yield(hold, Park::blocked);
	free_ = nullptr;
}

bool Workqueue::idle_step()
{
	{
		std::unique_lock<std::mutex> hold(mutex_);
		// Another task has handed it the CPU: the clock is the thread's meanwhile.
		if (thread_has_cpu_) {
			changed_.wait(hold, [this] { return !thread_has_cpu_; });
			return true;
		}
		if (can_run()) {
			hand_over(hold);
			return true;
		}
	}
	// mutex_ is free again by now: moving the clock can fire the sleep and start events, whose
	// callbacks lock it.
	std::optional<Nanos> next = clock_.next_event();
	if (!next)
		return false;
	clock_.advance(*next > clock_.now() ? *next - clock_.now() : 0);
	return true;
}

void Workqueue::idle_until(const std::function<bool()> &done)
{
	while (!done())
		if (!idle_step())
			throw std::logic_error("the simulated host would wait for ever: nothing is due on the clock "
					       "and the kernel thread cannot go on");
}

std::vector<Workqueue::Run> Workqueue::runs() const
{
	std::lock_guard<std::mutex> hold(mutex_);
	return runs_;
}

void Workqueue::thread_main()
{
	std::unique_lock<std::mutex> hold(mutex_);
	changed_.wait(hold, [this] { return thread_has_cpu_; });
	park_ = Park::running;
	for (;;) {
		if (quit_) {
			thread_has_cpu_ = false;
			changed_.notify_all();
			return;
		}
		if (!pending_ || !start_due_) {
			yield(hold, Park::idle);
			continue;
		}
		// Cleared before fn runs, so a queue() during the run marks a new one, which the loop
		// takes next instead of losing it.
		pending_ = false;
		start_due_ = false;
		running_ = true;
		runs_.push_back({queued_at_, clock_.now(), 0});
		void (*fn)(void) = fn_;
		hold.unlock();
		fn();
		hold.lock();
		running_ = false;
		runs_.back().end = clock_.now();
	}
}

bool Workqueue::can_run() const
{
	if (thread_has_cpu_ || !thread_.joinable())
		return false;
	switch (park_) {
	case Park::idle: return quit_ || (pending_ && start_due_);
	case Park::asleep: return woken_;
	// free_ is called with mutex_ held, by whichever task asks, so it must not call a method here
	// that locks mutex_ again.
	case Park::blocked: return free_ && free_();
	case Park::running: return false;
	}
	return false;
}

void Workqueue::hand_over(std::unique_lock<std::mutex> &hold)
{
	thread_has_cpu_ = true;
	// changed_ serves both directions and tasks in idle_step(), so all are woken and each checks
	// its own condition.
	changed_.notify_all();
	changed_.wait(hold, [this] { return !thread_has_cpu_; });
}

void Workqueue::yield(std::unique_lock<std::mutex> &hold, Park why)
{
	park_ = why;
	thread_has_cpu_ = false;
	changed_.notify_all();
	changed_.wait(hold, [this] { return thread_has_cpu_; });
	park_ = Park::running;
}

} // namespace sim
