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
{
}

SerialWire::~SerialWire()
{
	for (Clock::EventId id : notes_)
		clock_.cancel(id);
}

bool SerialWire::busy() const { return !chars_.empty() && chars_.back().end > clock_.now(); }

Nanos SerialWire::send(std::uint8_t value, const LineSettings &line)
{
	const LineFormat &f = line.format;
	Character c{clock_.now(), 0, value, line, 0};
	int bit = 1; // bit 0, the start bit, stays low
	for (int d = 0; d < f.data_bits; ++d, ++bit)
		c.levels |= std::uint32_t((value >> d) & 1) << bit;
	if (f.parity != Parity::none)
		c.levels |= std::uint32_t(parity_bit(value, f)) << bit++;
	for (int s = 0; s < f.stop_bits; ++s)
		c.levels |= 1u << bit++;
	c.end = c.start + line.frame_time();
	if (!keep_history && chars_.size() > 2 * history_window)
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
		char text[32];
		std::snprintf(text, sizeof text, "%s 0x%02X", name_.c_str(), value);
		std::string note = text;
		Nanos end = c.end;
		notes_.push_back(clock_.at(end, [this, end, note] {
			notes_.pop_front();
			trace_.note(end, scope_, note);
		}));
	}
	for (auto &[id, l] : std::vector<std::pair<int, Listener>>(listeners_))
		l(c);
	return c.end;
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
	// The last bit whose edge is at or before t: edge(k) = floor(k * num / den).
	std::uint64_t k = ((t - c.start + 1) * c.line.clock.den - 1) / c.line.clock.num;
	std::uint64_t last = static_cast<std::uint64_t>(c.line.format.frame_bits() - 1);
	return c.level(static_cast<int>(k < last ? k : last));
}

std::optional<Nanos> SerialWire::falling_edge(Nanos from) const
{
	for (auto it = first_after(from, &Character::end); it != chars_.end(); ++it) {
		// The line is high before every start bit: idle, or a stop bit.
		bool before = true;
		for (int k = 0; k < it->line.format.frame_bits(); ++k) {
			bool level = it->level(k);
			if (before && !level && it->edge(k) >= from)
				return it->edge(k);
			before = level;
		}
	}
	return std::nullopt;
}

void SerialWire::forget_old()
{
	Nanos needed = clock_.now();
	for (const SerialReceiver *r : receivers_)
		needed = std::min(needed, r->needs_from());
	std::size_t drop = 0;
	const std::size_t most = chars_.size() - history_window;
	while (drop < most && chars_[drop].end <= needed)
		++drop;
	chars_.erase(chars_.begin(), chars_.begin() + static_cast<std::ptrdiff_t>(drop));
}

int SerialWire::listen(Listener l)
{
	listeners_.emplace_back(next_listener_, std::move(l));
	return next_listener_++;
}

void SerialWire::unlisten(int id)
{
	listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
					[id](const auto &p) { return p.first == id; }),
			 listeners_.end());
}

// --- receiver ------------------------------------------------------------------

SerialReceiver::SerialReceiver(Clock &clock, SerialWire &wire, Settings settings, Deliver deliver)
    : clock_(clock), wire_(wire), settings_(std::move(settings)), deliver_(std::move(deliver)),
      hunt_from_(clock.now())
{
	listener_ = wire_.listen([this](const Character &) { hunt(); });
	wire_.receivers_.push_back(this);
}

SerialReceiver::~SerialReceiver()
{
	wire_.unlisten(listener_);
	auto &r = wire_.receivers_;
	r.erase(std::remove(r.begin(), r.end(), this), r.end());
	if (pending_)
		clock_.cancel(pending_);
}

void SerialReceiver::hunt()
{
	if (!hunting_)
		return;
	std::optional<Nanos> edge = wire_.falling_edge(hunt_from_);
	if (!edge)
		return;
	LineSettings line = settings_();
	hunting_ = false;
	if (on_start)
		on_start();
	pending_edge_ = *edge;
	pending_line_ = line;
	pending_ = clock_.at<&SerialReceiver::stop_bit_passed>(*edge + line.frame_time(), this);
}

void SerialReceiver::stop_bit_passed()
{
	pending_ = 0;
	sample(pending_edge_, pending_line_);
}

// Everything is sampled when the stop bit has passed: by then the wire
// holds every level of the character, since senders put whole characters
// on it as they start them.
void SerialReceiver::sample(Nanos edge, LineSettings line)
{
	const LineFormat &f = line.format;
	auto bit_at = [&](int k) { return wire_.level_at(edge + line.clock.middle(static_cast<std::uint64_t>(k))); };

	hunting_ = true;
	if (bit_at(0)) {
		// A glitch, not a start bit: the line was high again at its middle.
		hunt_from_ = edge + line.clock.middle(0);
		hunt();
		return;
	}
	unsigned value = 0;
	bool all_low = true;
	int k = 1;
	for (int d = 0; d < f.data_bits; ++d, ++k) {
		bool b = bit_at(k);
		value |= unsigned(b) << d;
		all_low &= !b;
	}
	unsigned errors = 0;
	if (f.parity != Parity::none) {
		bool p = bit_at(k++);
		all_low &= !p;
		if (p != parity_bit(static_cast<std::uint8_t>(value), f))
			errors |= rx_parity;
	}
	// Only the first stop bit is checked, as a 16550 does.
	int stop = k;
	if (!bit_at(stop)) {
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
