// SPDX-License-Identifier: MIT OR GPL-2.0
// The module's work item and the kernel thread that runs it, on the virtual
// clock.
//
// A kernel runs a work item in a kernel thread of its own (a kworker),
// beside the task that queued it.  Here that thread is a real one, but it
// never runs at the same time as anything else of the simulated host: it
// is handed the CPU at fixed points and hands it back when it waits, so
// that every run is the same.
//
//   - A work item queued while none is pending runs when the call that
//     queued it returns to user space (start_delay later on the clock, if
//     that is set), until it first waits.
//   - The kernel thread's sleep is an event on the clock: whatever moves the
//     clock past it (a busy-wait, a port access, a sleep, a test) lets the
//     thread run from there until it waits again.  Its own port accesses and
//     busy-waits move the clock as anyone's do.
//   - Waiting for something another task holds (the module's lock), it runs
//     again at the next of those points at which the thing is free.
//   - A task that waits for the kernel thread (for the lock it holds, or for
//     its work item to end) moves the clock to the next event itself, as an
//     idle CPU lets time pass, until the thread lets it go on.
//
// A work item is never pending twice and never runs twice at once: queued
// while it runs, it runs again after, as a kernel's does.
#pragma once

#include "sim/host/clock.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

class Workqueue {
public:
	explicit Workqueue(Clock &clock);
	// Lets a work item that is under way run to its end, then stops the thread.
	~Workqueue();
	Workqueue(const Workqueue &) = delete;
	Workqueue &operator=(const Workqueue &) = delete;

	// The module's side (glent/kernel.h).  init before the first queue.
	void init(void (*fn)(void));
	// False when the work was pending already: it runs once for both.
	bool queue();
	// Takes back a run that has not begun; waits for one under way.  Not
	// from the kernel thread.
	void cancel_sync();

	// A call returns to user space: a work item due to start runs now, until
	// it first waits.  Nothing on the kernel thread itself.
	void return_to_user();
	// Whether the caller is the kernel thread.
	bool on_thread() const { return std::this_thread::get_id() == thread_id_.load(); }
	std::thread::id thread_id() const { return thread_id_.load(); }
	// Whether the kernel thread is in a work item that it cannot go on with
	// now (asleep, or waiting for another task): nobody else runs it then.
	bool thread_waiting() const;
	// The kernel thread's waits: a sleep of dt on the clock, and a wait until
	// free() holds, which is checked wherever the thread could be run.
	void sleep(Nanos dt);
	void wait_until(std::function<bool()> free);
	// One step of an idle CPU, for a task that waits for the kernel thread:
	// runs the thread where it can go on, else moves the clock to its next
	// event.  False when neither can be done: nothing will ever change.
	bool idle_step();
	// Idle steps until done() holds; std::logic_error when it never can.
	void idle_until(const std::function<bool()> &done);
	// Whether a work item is pending or running, and running.
	bool busy() const;
	bool running() const;

	// How long a queued work item waits for the kernel thread: 0, it starts
	// as the call that queued it returns to user space.
	Nanos start_delay = 0;

	// Each run of the work item, as the clock saw it.
	struct Run {
		Nanos queued, start, end; // end: 0 while it runs
	};
	std::vector<Run> runs() const;

private:
	enum class Park : std::uint8_t { idle, asleep, blocked, running };

	void thread_main();
	// Whether the thread could go on if it were handed the CPU now.
	bool can_run() const;
	// Hands the CPU to the kernel thread and waits until it gives it back.
	void hand_over(std::unique_lock<std::mutex> &hold);
	// The kernel thread gives the CPU back for the reason given, and waits
	// until it is handed it again.
	void yield(std::unique_lock<std::mutex> &hold, Park why);

	Clock &clock_;
	mutable std::mutex mutex_;
	std::condition_variable changed_;
	std::thread thread_; // started by the first queue()
	std::atomic<std::thread::id> thread_id_{};
	void (*fn_)(void) = nullptr;

	bool thread_has_cpu_ = false;
	bool quit_ = false;
	Park park_ = Park::idle;
	std::function<bool()> free_; // while blocked
	bool woken_ = false;         // while asleep: its time has come
	bool pending_ = false;
	bool start_due_ = false; // a pending run may start at the next point
	bool running_ = false;
	Nanos queued_at_ = 0;
	Clock::EventId wake_event_ = 0, start_event_ = 0;
	std::vector<Run> runs_;
};

} // namespace sim
