// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/host/clock.h"

namespace sim {

std::uint32_t Clock::take_slot()
{
	if (!free_.empty()) {
		std::uint32_t s = free_.back();
		free_.pop_back();
		return s;
	}
	slots_.emplace_back();
	return static_cast<std::uint32_t>(slots_.size() - 1);
}

Clock::EventId Clock::push(Nanos t, std::uint32_t slot)
{
	EventId id = next_id_++;
	heap_.push_back({t, id, slot});
	sift_up(heap_.size() - 1);
	return id;
}

Clock::EventId Clock::at(Nanos t, Action action)
{
	std::uint32_t s = take_slot();
	slots_[s].fn = nullptr;
	slots_[s].action = std::move(action);
	return push(t, s);
}

Clock::EventId Clock::at(Nanos t, Function fn, void *arg)
{
	std::uint32_t s = take_slot();
	slots_[s].fn = fn;
	slots_[s].arg = arg;
	return push(t, s);
}

void Clock::sift_up(std::size_t i)
{
	Entry e = heap_[i];
	while (i > 0) {
		std::size_t parent = (i - 1) / 2;
		if (!before(e, heap_[parent]))
			break;
		heap_[i] = heap_[parent];
		i = parent;
	}
	heap_[i] = e;
}

void Clock::sift_down(std::size_t i)
{
	const std::size_t n = heap_.size();
	Entry e = heap_[i];
	for (;;) {
		std::size_t child = 2 * i + 1;
		if (child >= n)
			break;
		if (child + 1 < n && before(heap_[child + 1], heap_[child]))
			++child;
		if (!before(heap_[child], e))
			break;
		heap_[i] = heap_[child];
		i = child;
	}
	heap_[i] = e;
}

void Clock::remove_at(std::size_t i)
{
	const std::uint32_t s = heap_[i].slot;
	slots_[s].action = nullptr;
	free_.push_back(s);
	heap_[i] = heap_.back();
	heap_.pop_back();
	if (i < heap_.size()) {
		sift_up(i);
		sift_down(i);
	}
}

// The queue holds a handful of events at a time: a look through it is
// cheaper than an index of ids kept up at every event.
void Clock::cancel_pending(EventId id)
{
	for (std::size_t i = 0; i < heap_.size(); ++i)
		if (heap_[i].id == id) {
			remove_at(i);
			return;
		}
}

bool Clock::pending(EventId id) const
{
	for (const Entry &e : heap_)
		if (e.id == id)
			return true;
	return false;
}

void Clock::run_until(Nanos target)
{
	// An event that advances the clock itself (it should not) would recurse;
	// it only moves time, the outer loop keeps the order.
	while (!heap_.empty()) {
		const Entry first = heap_.front();
		if (first.t > target)
			break;
		if (first.t > now_)
			now_ = first.t;
		Slot &slot = slots_[first.slot];
		Function fn = slot.fn;
		void *arg = slot.arg;
		Action action;
		if (!fn)
			action = std::move(slot.action);
		remove_at(0);
		++events_run_;
		if (fn)
			fn(arg);
		else
			action();
		if (now_ > target)
			target = now_;
	}
	now_ = target;
}

} // namespace sim
