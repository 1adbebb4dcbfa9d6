// SPDX-License-Identifier: MIT OR GPL-2.0
// The simulated host's one clock, in nanoseconds of virtual time.
//
// Nothing here waits on the wall clock.  Time moves only when the module
// busy-waits, sleeps or touches a port (or when a test advances it), and the
// models' events fire in time order as it passes them, so a run is the same
// every time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

using Nanos = std::uint64_t;

constexpr Nanos ns(std::uint64_t n) { return n; }
constexpr Nanos us(std::uint64_t n) { return n * 1000; }
constexpr Nanos ms(std::uint64_t n) { return n * 1000 * 1000; }

class Clock {
public:
	using EventId = std::uint64_t;
	using Action = std::function<void()>;
	// A plain function and its argument: what the models schedule, with no
	// allocation and no type erasure beyond the pointer.
	using Function = void (*)(void *);

	Nanos now() const { return now_; }

	// Runs action when the clock reaches t (at once on the next advance if t
	// is already past).  Events at the same time run in the order scheduled.
	// Ids count up from 1 in scheduling order; 0 is never an event's.
	EventId at(Nanos t, Action action);
	EventId at(Nanos t, Function fn, void *arg);
	// Calls obj->*Method() at t.
	template <auto Method, typename T> EventId at(Nanos t, T *obj)
	{
		return at(
			t, [](void *p) { (static_cast<T *>(p)->*Method)(); }, obj);
	}
	EventId after(Nanos dt, Action action) { return at(now_ + dt, std::move(action)); }
	// Takes a pending event back; ids that are not pending (run, cancelled,
	// 0) are ignored.
	void cancel(EventId id)
	{
		if (id != 0)
			cancel_pending(id);
	}
	bool pending(EventId id) const;

	// Moves time forward by dt, running every event due on the way, each at
	// its own time.
	void advance(Nanos dt)
	{
		// Every port access and wait comes here; most find nothing due.
		if (heap_.empty() || heap_.front().t > now_ + dt)
			now_ += dt;
		else
			run_until(now_ + dt);
	}
	// Runs the events due now without moving time.
	void settle() { advance(0); }

	// Waits of the module, counted apart.
	void busy_wait(Nanos dt)
	{
		busy_ += dt;
		advance(dt);
	}
	void sleep(Nanos dt)
	{
		slept_ += dt;
		advance(dt);
	}
	// A sleep of a task that others run beside: counted, while the clock
	// moves on as they move it.
	void count_sleep(Nanos dt) { slept_ += dt; }
	Nanos busy_total() const { return busy_; }
	Nanos sleep_total() const { return slept_; }
	std::uint64_t events_run() const { return events_run_; }
	// Events scheduled and not yet run or cancelled.
	std::size_t events_pending() const { return heap_.size(); }
	// When the earliest of them is due, if any is pending.
	std::optional<Nanos> next_event() const
	{
		if (heap_.empty())
			return std::nullopt;
		return heap_.front().t;
	}

private:
	// A binary min-heap on (time, id) of small entries; what to run lives in
	// slots that are reused, so that scheduling allocates nothing once the
	// queue has been as long before.
	struct Entry {
		Nanos t;
		EventId id;
		std::uint32_t slot;
	};
	struct Slot {
		Function fn = nullptr;
		void *arg = nullptr;
		Action action; // when fn is null
	};
	static bool before(const Entry &a, const Entry &b) { return a.t < b.t || (a.t == b.t && a.id < b.id); }

	EventId push(Nanos t, std::uint32_t slot);
	std::uint32_t take_slot();
	void remove_at(std::size_t i);
	void sift_up(std::size_t i);
	void sift_down(std::size_t i);
	void cancel_pending(EventId id);
	void run_until(Nanos target);

	std::vector<Entry> heap_;
	std::vector<Slot> slots_;
	std::vector<std::uint32_t> free_;
	Nanos now_ = 0;
	Nanos busy_ = 0;
	Nanos slept_ = 0;
	EventId next_id_ = 1;
	std::uint64_t events_run_ = 0;
};

} // namespace sim
