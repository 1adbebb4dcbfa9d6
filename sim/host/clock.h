// The simulated host's one clock, in nanoseconds of virtual time.
//
// Nothing here waits on the wall clock.  Time moves only when the module
// busy-waits, sleeps or touches a port (or when a test advances it), and the
// models' events fire in time order as it passes them, so a run is the same
// every time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace sim {

using Nanos = std::uint64_t;

constexpr Nanos ns(std::uint64_t n) { return n; }
constexpr Nanos us(std::uint64_t n) { return n * 1000; }
constexpr Nanos ms(std::uint64_t n) { return n * 1000 * 1000; }

class Clock {
public:
	using EventId = std::uint64_t;
	using Action = std::function<void()>;

	Nanos now() const { return now_; }

	// Runs action when the clock reaches t (at once on the next advance if t
	// is already past).  Events at the same time run in the order scheduled.
	EventId at(Nanos t, Action action);
	EventId after(Nanos dt, Action action) { return at(now_ + dt, std::move(action)); }
	void cancel(EventId id);
	bool pending(EventId id) const;

	// Moves time forward by dt, running every event due on the way, each at
	// its own time.
	void advance(Nanos dt)
	{
		// Every port access and wait comes here; most find nothing due.
		if (queue_.empty() || queue_.begin()->first.first > now_ + dt)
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
	Nanos busy_total() const { return busy_; }
	Nanos sleep_total() const { return slept_; }
	std::uint64_t events_run() const { return events_run_; }

private:
	void run_until(Nanos target);

	using Key = std::pair<Nanos, EventId>;
	std::map<Key, Action> queue_;
	std::map<EventId, Nanos> when_;
	Nanos now_ = 0;
	Nanos busy_ = 0;
	Nanos slept_ = 0;
	EventId next_id_ = 1;
	std::uint64_t events_run_ = 0;
};

} // namespace sim
