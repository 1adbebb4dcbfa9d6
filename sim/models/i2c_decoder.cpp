// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/models/i2c_decoder.h"

#include "sim/host/machine.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace sim {

namespace {

// The decoder's notes, from the byte (bits 0-7) and its ACK (bit 8).
std::string plain_note(std::uint32_t stop) { return stop ? "STOP" : "START"; }

std::string address_note(std::uint32_t arg)
{
	char text[48];
	unsigned byte = arg & 0xFF;
	std::snprintf(text, sizeof text, "address 0x%02X %s %s", byte >> 1, byte & 1 ? "read" : "write",
		      arg & 0x100 ? "ACK" : "NACK");
	return text;
}

std::string data_note(std::uint32_t arg)
{
	char text[48];
	std::snprintf(text, sizeof text, "data 0x%02X %s", arg & 0xFF, arg & 0x100 ? "ACK" : "NACK");
	return text;
}

} // namespace

I2cDecoder::I2cDecoder(Machine &machine, I2cBus &bus) : machine_(machine), attached_(bus.attach(*this)) {}

void I2cDecoder::edge(I2cEdge e, Nanos t, bool, bool sda)
{
	switch (e) {
	case I2cEdge::start:
		in_frame_ = true;
		first_byte_ = true;
		bit_count_ = 0;
		shift_ = 0;
		events_.push_back({I2cBusEvent::Kind::start, t, 0, false, false});
		machine_.trace.note(t, "i2c", &plain_note, 0);
		return;
	case I2cEdge::stop:
		in_frame_ = false;
		events_.push_back({I2cBusEvent::Kind::stop, t, 0, false, false});
		machine_.trace.note(t, "i2c", &plain_note, 1);
		return;
	case I2cEdge::scl_fall:
		if (!clocks_.empty() && clocks_.back().fall == 0)
			clocks_.back().fall = t;
		return;
	case I2cEdge::scl_rise: clocks_.push_back({t, 0, sda}); break;
	case I2cEdge::sda_rise:
	case I2cEdge::sda_fall: return;
	}

	if (!in_frame_)
		return;
	if (bit_count_ < 8) {
		shift_ = static_cast<std::uint8_t>(shift_ << 1 | sda);
		++bit_count_;
		return;
	}
	bool ack = !sda;
	events_.push_back({I2cBusEvent::Kind::byte, t, shift_, ack, first_byte_});
	// The note is the byte and its ACK, written out only if it is read.
	machine_.trace.note(t, "i2c", first_byte_ ? &address_note : &data_note, shift_ | std::uint32_t(ack) << 8);
	first_byte_ = false;
	bit_count_ = 0;
	shift_ = 0;
}

void I2cDecoder::clear()
{
	clocks_.clear();
	events_.clear();
}

bool I2cDecoder::ack_handover(const I2cContention &c) const
{
	if (c.length == 0)
		return false;
	// The clock pulse that fell last before the contention began: the
	// byte's eighth, a 1, whose ninth must rise only after it ended.
	auto after = std::upper_bound(clocks_.begin(), clocks_.end(), c.start,
				      [](Nanos t, const I2cClockPulse &p) { return t < p.rise; });
	if (after == clocks_.begin() || after == clocks_.end())
		return false;
	const I2cClockPulse &eighth = *(after - 1);
	const I2cClockPulse &ninth = *after;
	if (eighth.fall == 0 || eighth.fall > c.start || !eighth.sda || ninth.rise < c.start + c.length)
		return false;
	// The ninth clock is a byte's: the decoder noted the byte at its rise.
	return std::any_of(events_.begin(), events_.end(), [&](const I2cBusEvent &e) {
		return e.kind == I2cBusEvent::Kind::byte && e.time == ninth.rise;
	});
}

} // namespace sim
