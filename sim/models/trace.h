// SPDX-License-Identifier: MIT OR GPL-2.0
// A capture of the simulated board's lines, like a logic analyser's.
//
// Models name their lines once and report every level change with its
// virtual time; notes mark what the module or a protocol decoder saw at a
// moment (for a timeline).  The capture can be written as a VCD file that
// GTKWave, PulseView and sigrok read.  Off by default: a capture costs time.
#pragma once

#include "sim/host/clock.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace sim {

class Trace {
public:
	using SignalId = int;
	static constexpr std::uint32_t z = 0xFFFFFFFFu; // released: nobody drives the line

	struct Signal {
		std::string scope; // "uart", "i2c", "gpio"
		std::string name;  // "tx", "sda", "direction"
		int width;
		std::uint32_t initial;
	};
	struct Change {
		Nanos time;
		SignalId signal;
		std::uint32_t value;
	};
	struct Note {
		Nanos time;
		std::string source; // "module", "uart", "i2c", "controller"
		std::string text;
	};

	bool enabled = false;

	// Declares a line; its value before the first change is initial.
	SignalId signal(const std::string &scope, const std::string &name, int width = 1, std::uint32_t initial = z);
	// Records value at t when the line changes (ignored while disabled).
	void set(SignalId id, Nanos t, std::uint32_t value);
	void note(Nanos t, const std::string &source, const std::string &text);
	// A note kept as its figures, and written out by format(arg) only when
	// the notes are read: a decoder's notes cost nothing to build.
	using NoteFormat = std::string (*)(std::uint32_t arg);
	void note(Nanos t, const char *source, NoteFormat format, std::uint32_t arg)
	{
		if (enabled)
			add_lazy(t, source, format, arg);
	}

	const std::vector<Signal> &signals() const { return signals_; }
	const std::vector<Change> &changes() const { return changes_; }
	const std::vector<Note> &notes() const
	{
		if (formatted_ < lazy_.size())
			format_notes();
		return notes_;
	}
	// The signal of that scope and name, or -1.
	SignalId find(const std::string &scope, const std::string &name) const;
	// The value of a line at time t.
	std::uint32_t value_at(SignalId id, Nanos t) const;
	void clear();
	// How often clear() was called: a model that keeps things for the
	// trace's sake may forget what came before.
	std::uint64_t clears() const { return clears_; }

	// What a VCD file says beside the changes.
	struct VcdHeader {
		std::string date;    // when the capture was made, as the writer words it
		std::string comment; // what is on which line, how to decode it
		// The end of the capture, on the virtual clock: the file runs to here
		// (or past the last change, if that is later), so that a decoder sees
		// the last character's stop bits and the idle bus after it.
		Nanos end = 0;
	};
	// Value change dump, timescale 1 ns.
	void write_vcd(std::ostream &out, const VcdHeader &header) const;
	void write_vcd(std::ostream &out) const { write_vcd(out, VcdHeader{}); }

private:
	std::vector<Signal> signals_;
	std::vector<std::uint32_t> last_;
	std::vector<Change> changes_;
	void add_lazy(Nanos t, const char *source, NoteFormat format, std::uint32_t arg);
	void format_notes() const;
	struct Lazy {
		std::size_t note; // its place in notes_
		NoteFormat format;
		std::uint32_t arg;
	};
	mutable std::vector<Note> notes_;
	std::vector<Lazy> lazy_;
	mutable std::size_t formatted_ = 0; // lazy_ entries written into notes_
	std::uint64_t clears_ = 0;
};

} // namespace sim
