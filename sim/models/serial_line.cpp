// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/models/serial_line.h"

#include "sim/models/trace.h"

#include <algorithm>
#include <cstdio>

namespace sim {

bool parity_bit(std::uint8_t value, const LineFormat &format)
{
	unsigned data = value & ((1u << format.data_bits) - 1);
	bool odd_ones = __builtin_popcount(data) & 1;
	switch (format.parity) {
	case Parity::none: return true;
	case Parity::odd: return !odd_ones;
	case Parity::even: return odd_ones;
	case Parity::mark: return true;
	case Parity::space: return false;
	}
	return true;
}

// --- wire ----------------------------------------------------------------------

SerialWire::SerialWire(Clock &clock, Trace &trace, std::string scope, std::string name)
    : clock_(clock), trace_(trace), scope_(std::move(scope)), name_(std::move(name)),
      signal_(trace_.signal(scope_, name_, 1, 1))
{}

SerialWire::~SerialWire()
{
	for (const PendingNote &n : notes_)
		clock_.cancel(n.id);
}

bool SerialWire::busy() const { return !chars_.empty() && chars_.back().end > clock_.now(); }

Nanos SerialWire::send(std::uint8_t value, const LineSettings &line, Spoilt spoilt)
{
	const LineFormat &f = line.format;
	Character c{clock_.now(), 0, value, line, 0};
	int bit = 1; // bit 0, the start bit, stays low
	for (int d = 0; d < f.data_bits; ++d, ++bit)
		c.levels |= std::uint32_t((value >> d) & 1) << bit;
	if (f.parity != Parity::none)
		c.levels |= static_cast<std::uint32_t>(parity_bit(value, f) != spoilt.parity) << bit++;
	for (int s = 0; s < f.stop_bits; ++s, ++bit)
		if (s > 0 || !spoilt.stop_low)
			c.levels |= 1u << bit;
	if (spoilt.all_low) {
		c.value = 0;
		c.levels = 0;
	}
	c.end = c.start + line.frame_time();
	if (trace_.clears() != trace_clears_) {
		trace_clears_ = trace_.clears();
		trace_from_seq_ = sent_;
	}
	if (chars_.size() > 2 * history_window)
		forget_old();
	chars_.push_back(c);
	++sent_;

	if (trace_.enabled) {
		// The whole character goes to the trace now; its edges lie ahead.
		bool level = true;
		for (int k = 0; k < f.frame_bits(); ++k)
			if (c.level(k) != level) {
				level = c.level(k);
				trace_.set(signal_, c.edge(k), level);
			}
		notes_.push_back({clock_.at<&SerialWire::note_due>(c.end, this), c.end, value});
	}
	const Character &sent = chars_.back();
	listeners_.notify(sent);
	return sent.end;
}

// Receivers ask about the last character or two on the line: the search
// looks at the newest few first, and only then through the whole history.
std::deque<Character>::const_iterator SerialWire::first_after(Nanos t, Nanos Character::*field) const
{
	constexpr int recent = 4;
	auto it = chars_.end();
	for (int i = 0; i < recent && it != chars_.begin() && (*(it - 1)).*field > t; ++i)
		--it;
	if (it == chars_.begin() || !((*(it - 1)).*field > t))
		return it;
	return std::upper_bound(chars_.begin(), it, t, [field](Nanos v, const Character &c) { return v < c.*field; });
}

bool SerialWire::level_at(Nanos t) const
{
	auto after = first_after(t, &Character::start);
	if (after == chars_.begin())
		return true;
	const Character &c = *(after - 1);
	if (t >= c.end)
		return true;
	return c.level_at(t);
}

std::optional<Nanos> SerialWire::falling_edge(Nanos from) const
{
	for (auto it = first_after(from, &Character::end); it != chars_.end(); ++it)
		if (std::optional<Nanos> e = it->falling_edge(from))
			return e;
	return std::nullopt;
}

void SerialWire::forget_old()
{
	Nanos needed = clock_.now();
	for (const SerialReceiver *r : receivers_)
		needed = std::min(needed, r->needs_from());
	std::size_t drop = 0;
	std::size_t most = chars_.size() - history_window;
	if (trace_.enabled)
		most = std::min<std::size_t>(
			most,
			static_cast<std::size_t>(trace_from_seq_ > first_seq_ ? trace_from_seq_ - first_seq_ : 0));
	while (drop < most && chars_[drop].end <= needed)
		++drop;
	chars_.erase(chars_.begin(), chars_.begin() + static_cast<std::ptrdiff_t>(drop));
	first_seq_ += drop;
}

// A character's note, when its stop bit has passed.
void SerialWire::note_due()
{
	const PendingNote n = notes_.front();
	notes_.pop_front();
	char text[32];
	std::snprintf(text, sizeof text, "%s 0x%02X", name_.c_str(), n.value);
	trace_.note(n.end, scope_, text);
}

// --- receiver ------------------------------------------------------------------

SerialReceiver::SerialReceiver(Clock &clock, SerialWire &wire, Settings settings, Deliver deliver)
    : clock_(clock), wire_(wire), settings_(std::move(settings)), deliver_(std::move(deliver)), hunt_from_(clock.now()),
      next_(wire.first_seq_)
{
	listener_ = wire_.listen([this](const Character &) { hunt(); });
	wire_.receivers_.push_back(this);
}

SerialReceiver::~SerialReceiver()
{
	listener_.reset();
	auto &r = wire_.receivers_;
	r.erase(std::remove(r.begin(), r.end(), this), r.end());
	if (pending_)
		clock_.cancel(pending_);
}

void SerialReceiver::hunt()
{
	if (!hunting_)
		return;
	// From the character it reached last: those that ended by hunt_from_
	// hold no edge after it.
	next_ = std::max(next_, wire_.first_seq_);
	std::optional<Nanos> edge;
	for (const Character *c; (c = wire_.character(next_)) != nullptr; ++next_) {
		if (c->end <= hunt_from_)
			continue;
		if ((edge = c->falling_edge(hunt_from_)))
			break;
	}
	if (!edge)
		return;
	pending_seq_ = next_;
	LineSettings line = settings_();
	hunting_ = false;
	if (on_start)
		on_start();
	pending_edge_ = *edge;
	pending_line_ = line;
	const auto stop = static_cast<std::uint64_t>(line.format.first_stop_bit());
	Nanos ready = ready_at_stop_middle ? line.clock.middle(stop) : line.frame_time();
	pending_ = clock_.at<&SerialReceiver::stop_bit_passed>(*edge + ready, this);
}

void SerialReceiver::stop_bit_passed()
{
	pending_ = 0;
	sample(pending_edge_, pending_line_);
}

bool SerialReceiver::samples_inside(const LineSettings &line, const LineSettings &sent)
{
	if (judged_ && judged_rx_.same(line) && judged_tx_.same(sent))
		return judged_inside_;
	const int stop = line.format.first_stop_bit();
	bool inside = stop < sent.format.frame_bits();
	for (int k = 0; inside && k <= stop; ++k) {
		Nanos m = line.clock.middle(static_cast<std::uint64_t>(k));
		inside = sent.clock.bits(static_cast<std::uint64_t>(k)) <= m &&
			 m < sent.clock.bits(static_cast<std::uint64_t>(k) + 1);
	}
	judged_ = true;
	judged_rx_ = line;
	judged_tx_ = sent;
	judged_inside_ = inside;
	return inside;
}

// Everything is sampled at once, at the first stop bit's middle or later:
// by then the wire holds every level of the character, since senders put
// whole characters on it as they start them.  A receiver that finds the start bit where the
// character starts, in settings whose every sample falls inside its own bit
// of the character, with no other character on the line before its end,
// reads the character's levels as they are; any other one (other speed or
// format, an edge inside a character) samples bit by bit.
void SerialReceiver::sample(Nanos edge, LineSettings line)
{
	const LineFormat &f = line.format;
	const int stop = f.first_stop_bit();
	const Character *c = wire_.character(pending_seq_);
	const Character *next = wire_.character(pending_seq_ + 1);
	std::uint32_t levels = 0;
	if (whole_characters && c && edge == c->start && (!next || next->start >= c->end) &&
	    samples_inside(line, c->line)) {
		levels = c->levels;
	} else {
		// From the character of the edge onwards, as the samples move on.
		std::uint64_t seq = pending_seq_;
		for (int k = 0; k <= stop; ++k) {
			const Nanos t = edge + line.clock.middle(static_cast<std::uint64_t>(k));
			const Character *at = wire_.character(seq);
			for (const Character *n; at && (n = wire_.character(seq + 1)) != nullptr && n->start <= t;)
				at = n, ++seq;
			bool level;
			if (!at || t < at->start)
				level = wire_.level_at(t);
			else
				level = t >= at->end || at->level_at(t);
			levels |= std::uint32_t(level) << k;
		}
	}

	hunting_ = true;
	if (levels & 1) {
		// A glitch, not a start bit: the line was high again at its middle.
		hunt_from_ = edge + line.clock.middle(0);
		hunt();
		return;
	}
	const unsigned value = (levels >> 1) & (0xFFu >> (8 - std::clamp(f.data_bits, 1, 8)));
	bool all_low = value == 0;
	unsigned errors = 0;
	if (f.parity != Parity::none) {
		bool p = (levels >> (1 + f.data_bits)) & 1;
		all_low &= !p;
		if (p != parity_bit(static_cast<std::uint8_t>(value), f))
			errors |= rx_parity;
	}
	// Only the first stop bit is checked, as a 16550 does.
	if (!((levels >> stop) & 1)) {
		errors |= rx_framing;
		if (all_low)
			errors |= rx_break;
	}
	++characters_;
	hunt_from_ = edge + line.clock.middle(static_cast<std::uint64_t>(stop));
	deliver_(static_cast<std::uint8_t>(value), errors);
	hunt();
}

} // namespace sim
