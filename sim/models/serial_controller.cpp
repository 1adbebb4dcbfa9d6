#include "sim/models/serial_controller.h"

#include "sim/models/chipset_gpio.h"
#include "sim/host/host.h"

namespace sim {

SerialController::SerialController(Host &host, SerialWire &from_module, SerialWire &to_module, GpioPin *reset,
				   GpioPin *direction)
    : host_(host), from_module_(from_module), to_module_(to_module), reset_(reset), direction_(direction),
      receiver_(
	  host.clock, from_module, [this] { return line; },
	  [this](std::uint8_t value, unsigned errors) { delivered(value, errors); })
{
	receiver_.on_start = [this] {
		peer.line_busy(host_.clock.now());
		kick();
	};
	listener_ = from_module_.listen([this](const Character &c) { module_started(c); });
	if (reset_) {
		reset_watch_ = reset_->watch([this](const GpioPin &) { reset_changed(); });
		reset_changed();
	}
}

SerialController::~SerialController()
{
	from_module_.unlisten(listener_);
	host_.clock.cancel(tx_event_);
	host_.clock.cancel(wake_event_);
}

void SerialController::reset_changed()
{
	bool level = reset_->level();
	if (level == reset_level_)
		return;
	reset_level_ = level;
	Nanos now = host_.clock.now();
	if (!level) {
		// A character already on the wire finishes: the model cannot take
		// back bits it has put there, where a real pin would drop mid-way.
		peer.hold_in_reset(now);
		host_.clock.cancel(wake_event_);
		wake_event_ = 0;
	} else {
		peer.release_reset(now);
		kick();
	}
}

void SerialController::module_started(const Character &c)
{
	if (direction_ && direction_->level())
		violations_.push_back({c.start, true, c.value});
}

void SerialController::delivered(std::uint8_t value, unsigned errors)
{
	Nanos now = host_.clock.now();
	received_.push_back({now, value, errors});
	peer.received(now, value);
	kick();
}

void SerialController::inject(const SccPeer::Bytes &bytes)
{
	peer.inject(bytes);
	kick();
}

void SerialController::kick()
{
	if (sending_)
		return;
	host_.clock.cancel(wake_event_);
	wake_event_ = 0;
	Nanos now = host_.clock.now();
	if (std::optional<std::uint8_t> b = peer.next_byte(now)) {
		if (direction_ && !direction_->level())
			violations_.push_back({now, false, *b});
		sending_ = true;
		Spoilt spoilt;
		spoilt.parity = peer.damage() == SccPeer::Damage::parity;
		spoilt.stop_low = peer.damage() == SccPeer::Damage::framing;
		Nanos end = to_module_.send(*b, line, spoilt);
		tx_event_ = host_.clock.at<&SerialController::sent>(end, this);
		return;
	}
	if (std::optional<Nanos> t = peer.wakeup(); t && *t > now)
		wake_event_ = host_.clock.at<&SerialController::woken>(*t, this);
}

void SerialController::sent()
{
	tx_event_ = 0;
	sending_ = false;
	kick();
}

void SerialController::woken()
{
	wake_event_ = 0;
	kick();
}

} // namespace sim
