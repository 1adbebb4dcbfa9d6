// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/models/trace.h"

#include <algorithm>
#include <map>

namespace sim {

// Declaring the same scope and name again returns the first id, and the new width and initial are
// ignored. The id indexes both signals_ and last_, so the two must grow together.
Trace::SignalId Trace::signal(const std::string &scope, const std::string &name, int width, std::uint32_t initial)
{
	SignalId existing = find(scope, name);
	if (existing >= 0)
		return existing;
	signals_.push_back({scope, name, width, initial});
	last_.push_back(initial);
	return static_cast<SignalId>(signals_.size() - 1);
}

// last_ starts at the initial value, so reporting that value first records nothing. While disabled
// last_ is left alone too, so the next comparison is with the last recorded value.
void Trace::set(SignalId id, Nanos t, std::uint32_t value)
{
	if (!enabled || id < 0)
		return;
	auto i = static_cast<std::size_t>(id);
	if (last_[i] == value)
		return;
	last_[i] = value;
	changes_.push_back({t, id, value});
}

void Trace::note(Nanos t, const std::string &source, const std::string &text)
{
	if (enabled)
		notes_.push_back({t, source, text});
}

void Trace::add_lazy(Nanos t, const char *source, NoteFormat format, std::uint32_t arg)
{
	// Takes the index before the push, so it names the note added next; an index stays valid when
	// notes_ reallocates.
	lazy_.push_back({notes_.size(), format, arg});
	notes_.push_back({t, source, {}});
}

// Picks up at formatted_, so each lazy note is formatted once however often notes() is called.
void Trace::format_notes() const
{
	for (; formatted_ < lazy_.size(); ++formatted_) {
		const Lazy &l = lazy_[formatted_];
		notes_[l.note].text = l.format(l.arg);
	}
}

Trace::SignalId Trace::find(const std::string &scope, const std::string &name) const
{
	for (std::size_t i = 0; i < signals_.size(); ++i)
		if (signals_[i].scope == scope && signals_[i].name == name)
			return static_cast<SignalId>(i);
	return -1;
}

// Changes may be recorded out of time order, so all are scanned; at equal times the later recorded
// one wins. An id of -1 makes at() throw.
std::uint32_t Trace::value_at(SignalId id, Nanos t) const
{
	std::uint32_t v = signals_.at(static_cast<std::size_t>(id)).initial;
	Nanos latest = 0;
	for (const Change &c : changes_)
		if (c.signal == id && c.time <= t && c.time >= latest) {
			latest = c.time;
			v = c.value;
		}
	return v;
}

// Signals stay declared, so ids that models hold remain valid. formatted_ must restart with lazy_,
// or new lazy notes would be skipped.
void Trace::clear()
{
	changes_.clear();
	notes_.clear();
	lazy_.clear();
	formatted_ = 0;
	++clears_;
	for (std::size_t i = 0; i < signals_.size(); ++i)
		last_[i] = signals_[i].initial;
}

namespace {

// VCD identifiers: printable characters from '!' on.
std::string vcd_id(std::size_t n)
{
	std::string id;
	do {
		id += static_cast<char>('!' + n % 94);
		n /= 94;
	} while (n);
	return id;
}

void vcd_value(std::ostream &out, const Trace::Signal &s, std::uint32_t v, const std::string &id)
{
	if (s.width == 1) {
		out << (v == Trace::z ? 'z' : (v ? '1' : '0')) << id << '\n';
		return;
	}
	out << 'b';
	if (v == Trace::z)
		out << 'z';
	else
		for (int bit = s.width - 1; bit >= 0; --bit)
			out << ((v >> bit) & 1 ? '1' : '0');
	out << ' ' << id << '\n';
}

} // namespace

void Trace::write_vcd(std::ostream &out, const VcdHeader &header) const
{
	if (!header.date.empty())
		out << "$date " << header.date << " $end\n";
	out << "$version glent simulated host $end\n";
	if (!header.comment.empty())
		out << "$comment " << header.comment << " $end\n";
	out << "$timescale 1ns $end\n";
	// Signals of one scope may be declared apart; grouping them opens each scope once.
	std::map<std::string, std::vector<std::size_t>> scopes;
	for (std::size_t i = 0; i < signals_.size(); ++i)
		scopes[signals_[i].scope].push_back(i);
	out << "$scope module board $end\n";
	for (const auto &[scope, ids] : scopes) {
		out << "$scope module " << scope << " $end\n";
		for (std::size_t i : ids)
			out << "$var wire " << signals_[i].width << ' ' << vcd_id(i) << ' ' << signals_[i].name
			    << " $end\n";
		out << "$upscope $end\n";
	}
	out << "$upscope $end\n$enddefinitions $end\n";
	out << "#0\n$dumpvars\n";
	std::vector<std::uint32_t> now(signals_.size());
	for (std::size_t i = 0; i < signals_.size(); ++i) {
		now[i] = signals_[i].initial;
		// Changes at time 0 become the initial values.
		for (const Change &c : changes_)
			if (c.time == 0 && static_cast<std::size_t>(c.signal) == i)
				now[i] = c.value;
		vcd_value(out, signals_[i], now[i], vcd_id(i));
	}
	out << "$end\n";
	// A model may report a whole character's bits when it starts sending it.
	std::vector<Change> ordered = changes_;
	// Timestamps must not run backwards in the file. Stability keeps changes of one time in
	// recorded order, so the last still wins.
	std::stable_sort(ordered.begin(), ordered.end(),
			 [](const Change &a, const Change &b) { return a.time < b.time; });
	Nanos at = 0;
	for (const Change &c : ordered) {
		if (c.time == 0)
			continue;
		if (c.time != at) {
			at = c.time;
			out << '#' << at << '\n';
		}
		vcd_value(out, signals_[static_cast<std::size_t>(c.signal)], c.value,
			  vcd_id(static_cast<std::size_t>(c.signal)));
	}
	// The end: a last timestamp after which nothing changes.
	out << '#' << std::max(header.end, at + 1000) << '\n';
}

} // namespace sim
