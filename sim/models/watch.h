// SPDX-License-Identifier: MIT OR GPL-2.0
// A model's callers that want to hear of what happens on it: the watchers
// of a GPIO pin, the listeners on a serial wire, the devices on an I2C bus.
//
// The model keeps a WatchList; each registration hands back a Watch, which
// unregisters it when it goes (or on reset()), whether the model is still
// there or not.  A model keeps the handles of what it registers as members,
// so that no call can reach a model that has gone.
//
// The calls can change the list they come from.  One unregistered while the
// calls go on (itself, or another) is only marked, and no later call of the
// round reaches it; it is dropped once the round is over, since the one
// being called may be that very one.  One registered during a round is first
// called in the next.  A call may start another round on the same list (a
// listener that sends on the wire it listens to).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <utility>

namespace sim {

namespace watch_detail {
// What a handle reaches of its list, whatever the list's calls take.
struct Registry {
	virtual ~Registry() = default;
	virtual void remove(int id) = 0;
};
} // namespace watch_detail

class Watch {
public:
	Watch() = default;
	Watch(Watch &&other) noexcept : list_(std::move(other.list_)), id_(other.id_) { other.list_.reset(); }
	Watch &operator=(Watch &&other) noexcept
	{
		if (this != &other) {
			reset();
			list_ = std::move(other.list_);
			id_ = other.id_;
			other.list_.reset();
		}
		return *this;
	}
	Watch(const Watch &) = delete;
	Watch &operator=(const Watch &) = delete;
	~Watch() { reset(); }

	// Unregisters now; a handle already reset, or whose list has gone, does nothing.
	void reset()
	{
		if (std::shared_ptr<watch_detail::Registry> list = list_.lock())
			list->remove(id_);
		list_.reset();
	}
	// Registered, and the model that calls it still there.
	bool active() const { return !list_.expired(); }

private:
	template <typename...> friend class WatchList;
	Watch(std::weak_ptr<watch_detail::Registry> list, int id) : list_(std::move(list)), id_(id) {}
	std::weak_ptr<watch_detail::Registry> list_;
	int id_ = 0;
};

// The registrations on one thing a model has, each called with Args.
template <typename... Args> class WatchList {
public:
	using Function = std::function<void(Args...)>;
	using Call = void (*)(void *, Args...);

	WatchList() = default;
	// Moved, the handles stay with the registrations.
	WatchList(WatchList &&) noexcept = default;
	WatchList &operator=(WatchList &&) noexcept = default;

	[[nodiscard]] Watch add(Function f) { return add(nullptr, nullptr, std::move(f)); }
	// fn(arg, args...): a plain call, for the models that hear of every edge.
	[[nodiscard]] Watch add(Call fn, void *arg) { return add(fn, arg, nullptr); }
	// obj->*Method(args...), as a plain call.
	template <auto Method, typename T> [[nodiscard]] Watch add(T *obj)
	{
		return add([](void *p, Args... a) { (static_cast<T *>(p)->*Method)(a...); }, obj);
	}

	// Told, with its arg, of a plain call's registration as it goes: for a
	// model that keeps something more of each (the I2C bus, a device's pull
	// on SDA).
	void on_remove(void (*removed)(void *owner, void *arg), void *owner)
	{
		state().removed = removed;
		state().owner = owner;
	}

	// One round: every registration kept, in the order made.
	void notify(Args... args) const
	{
		if (!state_)
			return;
		State &s = *state_;
		++s.calling;
		for (std::size_t i = 0, n = s.entries.size(); i < n; ++i) {
			const Entry &e = s.entries[i];
			if (e.removed)
				continue;
			if (e.fn)
				e.fn(e.arg, args...);
			else
				e.f(args...);
		}
		if (--s.calling == 0)
			s.sweep();
	}

private:
	struct Entry {
		int id;
		Call fn;
		void *arg;
		Function f;
		bool removed = false;
	};
	// A deque: an entry added during a round moves none of those being called.
	struct State final : watch_detail::Registry {
		std::deque<Entry> entries;
		int next_id = 1;
		int calling = 0;
		bool marked = false;
		void (*removed)(void *, void *) = nullptr;
		void *owner = nullptr;

		void remove(int id) override
		{
			for (Entry &e : entries)
				if (e.id == id && !e.removed) {
					e.removed = true;
					marked = true;
					if (removed && e.fn)
						removed(owner, e.arg);
				}
			if (calling == 0)
				sweep();
		}
		void sweep()
		{
			if (!marked)
				return;
			std::erase_if(entries, [](const Entry &e) { return e.removed; });
			marked = false;
		}
	};

	State &state()
	{
		if (!state_)
			state_ = std::make_shared<State>();
		return *state_;
	}
	Watch add(Call fn, void *arg, Function f)
	{
		State &s = state();
		const int id = s.next_id++;
		s.entries.push_back({id, fn, arg, std::move(f)});
		return Watch(state_, id);
	}

	// Shared with the handles only through their weak references: the list
	// goes with its model.
	std::shared_ptr<State> state_;
};

} // namespace sim
