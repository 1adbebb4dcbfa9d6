#include "sim_device.h"

#include "sim/boards/pelna_board.h"
#include "sim/boards/sm_board.h"

#include <array>
#include <cerrno>
#include <charconv>

namespace glentctl {

namespace {

// A late byte waits this long unless told otherwise: well past the module's
// receive timeout of 99 polls 40 us apart.
constexpr unsigned long default_late_ms = 20;

const std::vector<FaultHelp> pelna_faults = {
	{"silent", "silent", "takes the command and never answers"},
	{"first-byte-late", "first-byte-late[:MS]", "the answer starts MS ms late (default 20)"},
	{"byte-late", "byte-late:POS[:MS]", "frame byte POS (0: the first) comes MS ms late, the rest behind it"},
	{"byte-missing", "byte-missing:POS", "frame byte POS is never sent"},
	{"extra-byte", "extra-byte[:HH]", "one more byte (default 00) right after the frame"},
	{"ignore-flow-control", "ignore-flow-control", "sends the whole frame without waiting for 0x64"},
	{"babble", "babble", "after the frame, sends bytes without end until reset"},
	{"wrong-format", "wrong-format", "its UART runs 9600 8N1 instead of 8E1"},
};

const std::vector<FaultHelp> sm_faults = {
	{"absent", "absent", "nothing answers at 0x71"},
	{"nack-at-byte", "nack-at-byte[:K]", "NACKs data byte K of a write (default 0: the first after the address)"},
	{"held-in-reset", "held-in-reset", "its reset stays asserted whatever the line does"},
};

const std::vector<FaultHelp> no_faults;

std::vector<std::string> split(const std::string &s, char sep)
{
	std::vector<std::string> parts;
	std::size_t from = 0;
	for (;;) {
		std::size_t at = s.find(sep, from);
		parts.push_back(s.substr(from, at - from));
		if (at == std::string::npos)
			return parts;
		from = at + 1;
	}
}

bool number(const std::string &s, int base, unsigned long &out)
{
	if (s.empty())
		return false;
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
	return ec == std::errc() && end == s.data() + s.size();
}

} // namespace

const std::vector<FaultHelp> &faults_of(Board board)
{
	switch (board) {
	case Board::pelna:
		return pelna_faults;
	case Board::sm:
		return sm_faults;
	case Board::none:
		break;
	}
	return no_faults;
}

std::optional<std::string> parse_fault(Board board, const std::string &text, FaultChoice &out)
{
	std::vector<std::string> parts = split(text, ':');
	const std::vector<FaultHelp> &known = faults_of(board);
	const FaultHelp *help = nullptr;
	for (const FaultHelp &f : known)
		if (parts[0] == f.name)
			help = &f;
	if (!help) {
		if (known.empty())
			return "there is no controller to fault without a board (--sim pelna or --sim sm)";
		std::string names;
		for (const FaultHelp &f : known)
			names += (names.empty() ? "" : ", ") + std::string(f.name);
		return "no fault '" + parts[0] + "' on this board's controller; it has: " + names;
	}
	out = FaultChoice{parts[0], 0, default_late_ms};
	const std::string name = parts[0];
	auto bad = [&] { return "--fault " + text + ": expected " + help->usage; };
	std::size_t max_args = name == "byte-late" ? 2 : name == "first-byte-late" || name == "byte-missing" ||
									   name == "extra-byte" || name == "nack-at-byte"
								   ? 1
								   : 0;
	if (parts.size() - 1 > max_args)
		return bad();
	if (name == "byte-late" || name == "byte-missing") {
		if (parts.size() < 2 || !number(parts[1], 10, out.arg))
			return bad();
		if (parts.size() == 3 && !number(parts[2], 10, out.delay_ms))
			return bad();
	} else if (name == "first-byte-late") {
		if (parts.size() == 2 && !number(parts[1], 10, out.delay_ms))
			return bad();
	} else if (name == "nack-at-byte") {
		if (parts.size() == 2 && !number(parts[1], 10, out.arg))
			return bad();
	} else if (name == "extra-byte") {
		std::string hex = parts.size() == 2 ? parts[1] : "00";
		if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0)
			hex = hex.substr(2);
		if (hex.size() > 2 || !number(hex, 16, out.arg))
			return bad();
	}
	return std::nullopt;
}

struct SimDevice::Boards {
	std::optional<sim::PelnaBoard> pelna;
	std::optional<sim::SmBoard> sm;
};

SimDevice::SimDevice(const SimSettings &settings) : settings_(settings), boards_(std::make_unique<Boards>())
{
	// On before the models declare their lines, so that every change is kept.
	host_.trace.enabled = true;
}

SimDevice::~SimDevice()
{
	close();
	if (holder_fd_ >= 0)
		host_.close(holder_fd_);
	if (host_.loader.loaded())
		host_.unload();
	boards_.reset();
}

template <typename F> Outcome SimDevice::run(const std::string &name, const std::string &what, F call)
{
	Outcome o;
	std::size_t logged = host_.log.size();
	std::uint64_t start = host_.clock.now();
	long r = call(o);
	std::uint64_t end = host_.clock.now();
	if (r < 0)
		o.error = static_cast<int>(-r);
	else
		o.result = r;
	o.start_ns = start;
	o.length_ns = end - start;
	std::vector<sim::LogLine> lines = host_.log.lines();
	for (std::size_t i = logged; i < lines.size(); ++i)
		o.log.push_back({lines[i].time, lines[i].level, lines[i].raw, lines[i].text});
	calls_.push_back({start, end, name, what, r < 0 ? "-" + std::to_string(o.error) : std::to_string(r)});
	return o;
}

void SimDevice::apply_fault()
{
	if (!settings_.fault)
		return;
	const FaultChoice &f = *settings_.fault;
	if (boards_->sm) {
		using F = sim::I2cController::Fault;
		F kind = f.name == "absent" ? F::absent : f.name == "held-in-reset" ? F::held_in_reset : F::nack_at_byte;
		boards_->sm->controller().set_fault(kind, static_cast<int>(f.arg));
		return;
	}
	if (!boards_->pelna)
		return;
	if (f.name == "wrong-format") {
		boards_->pelna->controller->line = sim::line_9600_8n1;
		return;
	}
	using F = sim::SccPeer::Fault;
	static const std::array<std::pair<const char *, F>, 7> kinds = {{
		{"silent", F::silent},
		{"first-byte-late", F::first_byte_late},
		{"byte-late", F::byte_late},
		{"byte-missing", F::byte_missing},
		{"extra-byte", F::extra_byte},
		{"ignore-flow-control", F::ignore_flow_control},
		{"babble", F::babble},
	}};
	sim::SccPeer::FaultMode mode;
	for (const auto &[name, kind] : kinds)
		if (f.name == name)
			mode.kind = kind;
	mode.position = f.arg;
	mode.delay = sim::ms(f.delay_ms);
	mode.extra = static_cast<std::uint8_t>(f.arg);
	boards_->pelna->peer().fault = mode;
}

Outcome SimDevice::start()
{
	switch (settings_.board) {
	case Board::pelna:
		boards_->pelna.emplace(host_);
		// The timeline lists every character of the run.
		boards_->pelna->tx.keep_history = true;
		boards_->pelna->rx.keep_history = true;
		break;
	case Board::sm:
		boards_->sm.emplace(host_);
		if (settings_.respond) {
			std::array<std::uint8_t, 4> answer{};
			for (std::size_t i = 0; i < answer.size() && i < settings_.respond->size(); ++i)
				answer[i] = (*settings_.respond)[i];
			boards_->sm->controller().set_answer(answer);
		}
		break;
	case Board::none:
		host_.set_board(0, 0);
		break;
	}
	apply_fault();

	Outcome o = run("load", "load glent", [&](Outcome &) { return static_cast<long>(host_.load("glent")); });
	if (!o.ok())
		load_error_ = host_.loader.error();
	else if (settings_.held_open)
		run("open", "open by another program", [&](Outcome &) {
			holder_fd_ = host_.open();
			return holder_fd_ < 0 ? static_cast<long>(holder_fd_) : 0L;
		});
	return o;
}

Outcome SimDevice::open()
{
	return run("open", "open", [&](Outcome &) {
		int fd = host_.open();
		if (fd >= 0)
			fd_ = fd;
		return fd < 0 ? static_cast<long>(fd) : 0L;
	});
}

Outcome SimDevice::write(const Bytes &bytes)
{
	if (settings_.respond && boards_->pelna) {
		boards_->pelna->peer().clear_scripts();
		boards_->pelna->peer().script(bytes, *settings_.respond);
	}
	return run("write", "write " + (bytes.empty() ? std::string("(0 bytes)") : to_hex(bytes)),
		   [&](Outcome &) { return static_cast<long>(host_.write(fd_, bytes)); });
}

Outcome SimDevice::read(std::size_t len)
{
	return run("read", "read " + std::to_string(len), [&](Outcome &o) {
		sim::UserBuffer buf = host_.user.alloc(len);
		long n = static_cast<long>(host_.read(fd_, buf));
		if (n > 0)
			o.data = buf.bytes(static_cast<std::size_t>(n));
		return n;
	});
}

std::vector<SimDevice::SerialChar> SimDevice::serial_characters() const
{
	std::vector<SerialChar> out;
	if (!boards_->pelna)
		return out;
	for (const sim::SerialWire *w : {&boards_->pelna->tx, &boards_->pelna->rx})
		for (const sim::Character &c : w->history())
			out.push_back({c.start, c.end, w->name(), c.value});
	return out;
}

void SimDevice::close()
{
	if (fd_ < 0)
		return;
	run("close", "close", [&](Outcome &) { return static_cast<long>(host_.close(fd_)); });
	fd_ = -1;
	// Characters still on the serial line when the last call returned finish.
	if (boards_->pelna)
		host_.clock.advance(sim::ms(3));
}

} // namespace glentctl
