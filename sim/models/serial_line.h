// SPDX-License-Identifier: MIT OR GPL-2.0
// An asynchronous serial line, one direction of it, at the level of bits.
//
// A sender puts whole characters on a SerialWire: a start bit (low), the data
// bits LSB first, the parity bit if any, the stop bits (high), each one bit
// time long, on the sender's own clock and format.  The wire keeps the
// levels; a SerialReceiver samples them on its own clock and format, the way
// a UART's receiver does: it waits for a falling edge, checks the start bit
// at its middle, samples each later bit at its middle and hands over the
// character when its stop bit has passed.  Two ends that agree decode every
// character; two that disagree on speed or format get garbage with parity
// and framing errors, as real ones do.  Where every one of a receiver's
// samples falls inside its own bit of the character, it takes the
// character's levels whole, which gives the same as sampling them one by one.
#pragma once

#include "sim/host/clock.h"
#include "sim/models/watch.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace sim {

class Trace;
class SerialReceiver;

enum class Parity : std::uint8_t { none, odd, even, mark, space };

// A bit time of num / den nanoseconds, kept as a fraction so that a
// character at 9600 baud (104166 2/3 ns a bit) has the same length every
// time: bit edges fall at floor(k * num / den) from the start bit.
struct BitClock {
	std::uint64_t num;
	std::uint64_t den;

	static constexpr BitClock baud(std::uint64_t rate) { return {1'000'000'000ull, rate}; }
	// A 16550's bit clock: its input clock divided by 16 and by the divisor.
	static constexpr BitClock uart(std::uint64_t clock_hz, std::uint64_t divisor)
	{
		return {16 * divisor * 1'000'000'000ull, clock_hz};
	}
	// k bit times, rounded down to the nanosecond.
	constexpr Nanos bits(std::uint64_t k) const { return k * num / den; }
	// The middle of bit k, counted from the start edge.
	constexpr Nanos middle(std::uint64_t k) const { return (2 * k + 1) * num / (2 * den); }
};

struct LineFormat {
	int data_bits = 8; // 5 to 8
	Parity parity = Parity::even;
	int stop_bits = 1; // 1 or 2

	// Bit k of the frame, counted from the start bit (0), where the first
	// stop bit is.
	constexpr int first_stop_bit() const { return 1 + data_bits + (parity != Parity::none); }
	constexpr int frame_bits() const { return first_stop_bit() + stop_bits; }
};

struct LineSettings {
	BitClock clock = BitClock::baud(9600);
	LineFormat format;

	constexpr Nanos frame_time() const { return clock.bits(static_cast<std::uint64_t>(format.frame_bits())); }
	// The same fraction and format, field by field.
	constexpr bool same(const LineSettings &o) const
	{
		return clock.num == o.clock.num && clock.den == o.clock.den && format.data_bits == o.format.data_bits &&
		       format.parity == o.format.parity && format.stop_bits == o.format.stop_bits;
	}
};

constexpr LineSettings line_9600_8e1{BitClock::baud(9600), {8, Parity::even, 1}};
constexpr LineSettings line_9600_8n1{BitClock::baud(9600), {8, Parity::none, 1}};

// The parity bit that goes with value's low data_bits.
bool parity_bit(std::uint8_t value, const LineFormat &format);

// What a receiver found wrong with a character.
enum RxError : unsigned {
	rx_parity = 1u << 0,
	rx_framing = 1u << 1, // the stop bit was low
	rx_break = 1u << 2,   // every bit low, the stop bit too
};

struct Character {
	Nanos start;
	Nanos end; // when the last stop bit ends
	std::uint8_t value;
	LineSettings line;
	std::uint32_t levels; // bit k of the frame (0: start bit) is bit k here

	bool level(int bit) const { return (levels >> bit) & 1; }
	Nanos edge(int bit) const { return start + line.clock.bits(static_cast<std::uint64_t>(bit)); }
	// The level at t, for start <= t < end.
	bool level_at(Nanos t) const
	{
		// The last bit whose edge is at or before t: edge(k) = floor(k * num / den).
		std::uint64_t k = ((t - start + 1) * line.clock.den - 1) / line.clock.num;
		std::uint64_t last = static_cast<std::uint64_t>(line.format.frame_bits() - 1);
		return level(static_cast<int>(k < last ? k : last));
	}
	// The first high-to-low edge at from or later (the line is high before
	// every start bit: idle, or a stop bit), if any.
	std::optional<Nanos> falling_edge(Nanos from) const
	{
		if (start >= from)
			return start;
		const std::uint32_t bits = (1u << line.format.frame_bits()) - 1;
		for (std::uint32_t falls = (levels << 1 | 1) & ~levels & bits & ~1u; falls; falls &= falls - 1) {
			Nanos e = edge(__builtin_ctz(falls));
			if (e >= from)
				return e;
		}
		return std::nullopt;
	}
};

// A character spoilt on its way out, as a sender with a fault sends it.
struct Spoilt {
	bool parity = false;   // the parity bit inverted
	bool stop_low = false; // the first stop bit low
	bool all_low = false;  // a break: the line low for the whole character, whatever the value
};

class SerialWire {
public:
	// The wire's levels go to the trace as scope/name, idle high; each
	// character gets a note "<name> 0xNN" when its stop bit has passed.
	SerialWire(Clock &clock, Trace &trace, std::string scope, std::string name);
	~SerialWire();
	SerialWire(const SerialWire &) = delete;
	SerialWire &operator=(const SerialWire &) = delete;

	// Puts value on the line from now, in the sender's settings, and
	// returns when its stop bit ends.  One sender, one character at a time:
	// the line must be idle.
	Nanos send(std::uint8_t value, const LineSettings &line, Spoilt spoilt = {});
	bool busy() const;

	bool level_at(Nanos t) const;
	// The first high-to-low edge at t or later that is on the line yet.
	std::optional<Nanos> falling_edge(Nanos from) const;

	// Told of each character as it starts, for as long as the handle is kept.
	using Listener = WatchList<const Character &>::Function;
	[[nodiscard]] Watch listen(Listener l) { return listeners_.add(std::move(l)); }

	// The characters still kept: those a receiver may still sample, every
	// one since the trace was last cleared while it is on (for a timeline
	// of the run), and the last history_window before them.
	const std::deque<Character> &history() const { return chars_; }
	static constexpr std::size_t history_window = 64;
	// Characters sent on the wire since it was made.
	std::uint64_t characters_sent() const { return sent_; }
	const std::string &scope() const { return scope_; }
	const std::string &name() const { return name_; }

private:
	// The first character whose start (or end) is after t.
	std::deque<Character>::const_iterator first_after(Nanos t, Nanos Character::*field) const;
	// Drops the characters that no receiver needs any more, beyond the window.
	void forget_old();

	friend class SerialReceiver;
	std::vector<const SerialReceiver *> receivers_;

	Clock &clock_;
	Trace &trace_;
	std::string scope_, name_;
	int signal_;
	std::deque<Character> chars_;
	// The character of sequence number seq (counted from the wire's first),
	// or null when it is not kept or not sent yet.
	const Character *character(std::uint64_t seq) const
	{
		return seq >= first_seq_ && seq < sent_ ? &chars_[static_cast<std::size_t>(seq - first_seq_)] : nullptr;
	}
	std::uint64_t first_seq_ = 0; // sequence number of chars_.front()
	// The first character sent since the trace was last cleared, and how
	// many clears that was.
	std::uint64_t trace_from_seq_ = 0;
	std::uint64_t trace_clears_ = 0;

	WatchList<const Character &> listeners_;
	// Notes due at each character's end, in time order.
	struct PendingNote {
		Clock::EventId id;
		Nanos end;
		std::uint8_t value;
	};
	void note_due();
	std::deque<PendingNote> notes_;
	std::uint64_t sent_ = 0;
};

// The receiving half of a UART on a wire.
class SerialReceiver {
public:
	// settings() is the receiver's own, read at each start bit; deliver()
	// gets each character when its stop bit has passed (or at its middle, see
	// ready_at_stop_middle), with RxError bits.
	using Settings = std::function<LineSettings()>;
	using Deliver = std::function<void(std::uint8_t value, unsigned errors)>;

	SerialReceiver(Clock &clock, SerialWire &wire, Settings settings, Deliver deliver);
	~SerialReceiver();
	SerialReceiver(const SerialReceiver &) = delete;
	SerialReceiver &operator=(const SerialReceiver &) = delete;

	// Told of each start bit as the character begins (before its bits are
	// sampled); for a model that must know the line is busy.
	std::function<void()> on_start;
	// Hands each character over at the middle of its first stop bit, where
	// a 16550 samples that bit and makes the character available, instead
	// of at the end of its last stop bit.
	bool ready_at_stop_middle = false;

	std::uint64_t characters() const { return characters_; }
	// Reads a character whole where that is exact (see sample()); off, every
	// character is sampled bit by bit, for a test to compare the two.
	bool whole_characters = true;
	// Nothing on the wire before this is of use to the receiver any more.
	Nanos needs_from() const { return hunt_from_; }

private:
	void hunt();
	void stop_bit_passed();
	void sample(Nanos edge, LineSettings line);
	// Whether a receiver in line samples every bit of a character sent in
	// sent inside that bit: then its levels can be read off the character.
	bool samples_inside(const LineSettings &line, const LineSettings &sent);

	Clock &clock_;
	SerialWire &wire_;
	Settings settings_;
	Deliver deliver_;
	Watch listener_;
	Nanos hunt_from_ = 0;
	bool hunting_ = true; // waiting for a start bit
	Clock::EventId pending_ = 0;
	Nanos pending_edge_ = 0; // the character that pending_ samples
	LineSettings pending_line_;
	// The first character that may still hold the next falling edge.
	std::uint64_t next_ = 0;
	std::uint64_t pending_seq_ = 0; // the one pending_edge_ is in
	// The last pair of settings samples_inside() judged, and its verdict.
	LineSettings judged_rx_{}, judged_tx_{};
	bool judged_ = false, judged_inside_ = false;
	std::uint64_t characters_ = 0;
};

} // namespace sim
