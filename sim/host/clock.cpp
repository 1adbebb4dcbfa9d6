#include "sim/host/clock.h"

namespace sim {

Clock::EventId Clock::at(Nanos t, Action action)
{
	EventId id = next_id_++;
	queue_.emplace(Key{t, id}, std::move(action));
	when_.emplace(id, t);
	return id;
}

void Clock::cancel(EventId id)
{
	auto it = when_.find(id);
	if (it == when_.end())
		return;
	queue_.erase(Key{it->second, id});
	when_.erase(it);
}

bool Clock::pending(EventId id) const { return when_.count(id) != 0; }

void Clock::run_until(Nanos target)
{
	// An event that advances the clock itself (it should not) would recurse;
	// it only moves time, the outer loop keeps the order.
	while (!queue_.empty()) {
		auto first = queue_.begin();
		Nanos t = first->first.first;
		if (t > target)
			break;
		if (t > now_)
			now_ = t;
		Action action = std::move(first->second);
		when_.erase(first->first.second);
		queue_.erase(first);
		++events_run_;
		action();
		if (now_ > target)
			target = now_;
	}
	now_ = target;
}

} // namespace sim
