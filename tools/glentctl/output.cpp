// SPDX-License-Identifier: MIT OR GPL-2.0
#include "output.h"

#include "boards.h"
#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace glentctl {

// Both print_text and print_json take the operation's name from here, so a changed word also
// changes the "op" value that programs read. print_json writes it without escaping, which holds as
// long as the names stay plain words.
const char *op_name(Op op)
{
	switch (op) {
	case Op::load: return "load";
	case Op::open: return "open";
	case Op::reopen: return "reopen";
	case Op::write: return "write";
	case Op::read: return "read";
	}
	// Reached only when op holds a value that is no enumerator. The switch has no default, so a
	// compiler that checks enum switches can point at an operation added later.
	return "?";
}

namespace {

// The module's line for a read whose link transaction failed: a read's
// EPERM without it is the module refusing a buffer shorter than the stored
// frame, which it does without a word.
constexpr const char *read_failed_line = "Glent Read Failed";

bool logged(const Outcome &r, const char *text)
{
	for (const KernelLine &l : r.log)
		if (l.text.find(text) != std::string::npos)
			return true;
	return false;
}

// On a board not known, which kind of board a read's EPERM came from, by
// what the module logged with it; null when its lines were not read.
const sim::BoardInfo *eperm_board(const Outcome &r)
{
	if (!r.log_read)
		return nullptr;
	const bool exchange = logged(r, read_failed_line);
	for (const sim::BoardInfo &b : sim::boards())
		if ((b.answers.kind == sim::Answers::fixed) == exchange && b.answers.kind != sim::Answers::by_shape &&
		    b.link != sim::Link::none)
			return &b;
	return nullptr;
}

// What a read handed back: on a board not known, bytes of the size that a
// board of fixed answers gives are its answer, and anything else that is a
// whole frame came from a board that stores frames.
enum class Shape { empty, frame, answer, bytes };

Shape shape_of(const Bytes &data, const sim::BoardInfo *board)
{
	if (data.empty())
		return Shape::empty;
	switch (board->answers.kind) {
	case sim::Answers::fixed: return data.size() == board->answers.size ? Shape::answer : Shape::bytes;
	case sim::Answers::frame: return as_frame(data) ? Shape::frame : Shape::bytes;
	case sim::Answers::by_shape: break;
	}
	for (const sim::BoardInfo &b : sim::boards())
		if (b.answers.kind == sim::Answers::fixed && data.size() == b.answers.size)
			return Shape::answer;
	return as_frame(data) ? Shape::frame : Shape::bytes;
}

// Answers are stored frames on the board: a read hands the last one back.
bool stores_frames(const sim::BoardInfo *board) { return board->answers.kind == sim::Answers::frame; }

// The board (this one, or on a board not known the first that could be
// meant) whose answers do not fit a read of len: the read fails with EINVAL
// there.  Null when there is none.
const sim::BoardInfo *refuses_read(const sim::BoardInfo *board, std::size_t len)
{
	auto refuses = [len](const sim::BoardInfo &b) {
		return b.answers.kind == sim::Answers::fixed && len < b.answers.size;
	};
	if (board->answers.kind != sim::Answers::by_shape)
		return refuses(*board) ? board : nullptr;
	for (const sim::BoardInfo &b : sim::boards())
		if (refuses(b))
			return &b;
	return nullptr;
}

// On a board not known, a read that fails with EPERM: a buffer too short
// for the stored frame, unless a board of fixed answers (whose controller
// did not answer) could have taken a read of len at all.
bool eperm_is_the_buffer(std::size_t len)
{
	// A board of fixed answers refuses a shorter len with EINVAL, not EPERM. So when len is below
	// every fixed size, EPERM can only come from a board that stores frames. With fixed sizes of 5
	// and 8, a len of 4 gives true and a len of 5 gives false.
	for (const sim::BoardInfo &b : sim::boards())
		if (b.answers.kind == sim::Answers::fixed && len >= b.answers.size)
			return false;
	return true;
}

// Why a read fails with EPERM on a board of this kind.
std::string read_refused(const sim::BoardInfo &b, std::size_t len)
{
	// failure_message puts this text in the middle of a sentence, after the board's name or before
	// a remedy, so it has neither a capital nor a full stop.
	if (b.answers.kind == sim::Answers::frame)
		return "the stored response is longer than --len " + std::to_string(len);
	return "the controller did not answer";
}

// Long data as rows of 16 bytes, the later rows indented under the first.
std::string wrapped(const Bytes &b, const std::string &indent)
{
	std::string s;
	for (std::size_t i = 0; i < b.size(); i += 16) {
		// The first row follows a label the caller has already written, so only later rows get the
		// line break and the indent. 20 bytes make two rows, from offsets 0 and 16; empty data
		// gives an empty string.
		if (i)
			s += "\n" + indent;
		s += to_hex(b, i, i + 16);
	}
	return s;
}

// Keeps a kernel line on one line of the terminal and its control characters from acting there: a
// newline becomes \n, and byte 0x1b becomes \x1b. Other bytes, from 0x20 up, pass unchanged.
std::string printable(const std::string &raw)
{
	std::string s;
	for (char c : raw) {
		// Without the cast below, a byte of 0x80 or more would be negative where char is signed,
		// and would count as a control character.
		if (c == '\n')
			s += "\\n";
		else if (static_cast<unsigned char>(c) < 0x20) {
			char esc[8];
			std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(c));
			s += esc;
		} else
			s += c;
	}
	return s;
}

// The plural follows the count, zero included: "0 bytes", "1 byte", "2 bytes".
std::string bytes(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string summary(const Operation &o)
{
	const Outcome &r = o.outcome;
	if (r.timed_out)
		return "failed, timed out: interrupted (" + errno_name(r.error) + ")";
	if (o.outcome.interrupted)
		return "failed, interrupted by SIGINT (" + errno_name(r.error) + ")";
	if (!r.ok() && o.expected && o.matched)
		return "failed, " + errno_name(r.error) + " (expected)";
	if (!r.ok())
		return "failed, " + errno_name(r.error) + " (" + errno_text(r.error) + ")";
	const std::string returned = " (returned " + std::to_string(r.result) + ")";
	switch (o.op) {
	case Op::load:
	case Op::open:
	case Op::reopen: return "ok";
	case Op::write:
		// The module's write returns 0 for a command it took whole, not a
		// count; a count comes from another kind of file (see --force).
		if (short_write(o))
			return "failed, short write: " + std::to_string(r.result) + " of " + bytes(o.sent.size()) +
			       " written" + returned;
		if (r.result == 0)
			return "ok, command taken" + returned;
		return "ok, " + bytes(static_cast<std::size_t>(r.result)) + " written" + returned;
	case Op::read: return bytes(static_cast<std::size_t>(r.result));
	}
	return "";
}

// The longest command the board's module sends; on a board not known, the
// longest on any.
std::size_t longest_command(const sim::BoardInfo *board)
{
	return board->answers.longest_command ? board->answers.longest_command : sim::longest_command();
}

} // namespace

// The test for a result above 0 does two things: it leaves out 0, the module's success, and it
// keeps a negative number from turning into a huge size in the cast. Of a 5-byte command, a result
// of 3 is short, while 0 and 5 are not.
bool short_write(const Operation &o)
{
	const Outcome &r = o.outcome;
	return o.op == Op::write && r.ok() && r.result > 0 && static_cast<std::size_t>(r.result) < o.sent.size();
}

// A short write counts as failed although the call itself gave no errno, so code that handles a
// failure has to test short_write before it uses outcome.error.
bool failed(const Operation &o) { return !o.outcome.ok() || short_write(o); }

void flush(std::ostream &out, const std::string &what)
{
	// A write that failed on the way has left its errno; nothing since has
	// set another.
	if (out)
		out.flush();
	if (!out)
		throw OutputFailed{what, errno ? errno : EIO};
}

std::string errno_name(int error)
{
	struct Name {
		int error;
		const char *name;
	};
	// This table also decides which names a script may write after "=>": expectation() in
	// script.cpp looks for its name by calling errno_name for each number from 1 to 255. A name
	// missing here is refused there.
	static const Name names[] = {
		{EPERM, "EPERM"},         {ENOENT, "ENOENT"},   {EINTR, "EINTR"},   {EIO, "EIO"},
		{ENXIO, "ENXIO"},         {EBADF, "EBADF"},     {EAGAIN, "EAGAIN"}, {ENOMEM, "ENOMEM"},
		{EACCES, "EACCES"},       {EFAULT, "EFAULT"},   {EBUSY, "EBUSY"},   {EEXIST, "EEXIST"},
		{ENODEV, "ENODEV"},       {ENOTDIR, "ENOTDIR"}, {EISDIR, "EISDIR"}, {EINVAL, "EINVAL"},
		{ENFILE, "ENFILE"},       {EMFILE, "EMFILE"},   {ENOTTY, "ENOTTY"}, {ENOSPC, "ENOSPC"},
		{EROFS, "EROFS"},         {ENOEXEC, "ENOEXEC"}, {ELOOP, "ELOOP"},   {ENAMETOOLONG, "ENAMETOOLONG"},
		{ETIMEDOUT, "ETIMEDOUT"},
	};
	for (const Name &n : names)
		if (n.error == error)
			return n.name;
	return "errno " + std::to_string(error);
}

// The text is copied into a string at once, since a later strerror call may overwrite the buffer
// it returned.
std::string errno_text(int error) { return std::strerror(error); }

const char *level_name(int level)
{
	// The order is that of the kernel's levels, 0 for emerg to 7 for debug, and the level is the
	// index. A number outside that range yields "default".
	static const char *const names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
	if (level >= 0 && level < 8)
		return names[level];
	return "default";
}

std::optional<Frame> as_frame(const Bytes &b)
{
	// Four bytes are the least a frame can have: two of header, the length and the trailer, with
	// no data. The size test has to come first, as b[2] does not exist in shorter input.
	if (b.size() < 4 || static_cast<std::size_t>(b[2]) + 4 != b.size())
		return std::nullopt;
	// For 80 01 02 01 02 86 the length byte is 2 and 2 + 4 is the count of 6, so the header is 80
	// 01, the data 01 02 and the trailer 86. With a length of 0 the data range is empty.
	return Frame{{b[0], b[1]}, b[2], Bytes(b.begin() + 3, b.end() - 1), b.back()};
}

std::string millis(std::uint64_t ns)
{
	char s[32];
	std::snprintf(s, sizeof s, "%llu.%06llu", static_cast<unsigned long long>(ns / 1000000),
		      static_cast<unsigned long long>(ns % 1000000));
	return s;
}

// Rounds to three decimals and goes through a double, so it is for reading only; print_json uses
// millis instead.
std::string short_millis(std::uint64_t ns)
{
	char s[32];
	std::snprintf(s, sizeof s, "%.3f", static_cast<double>(ns) / 1e6);
	return s;
}

std::string json_string(const std::string &s)
{
	std::string out = "\"";
	for (char c : s) {
		switch (c) {
		case '"': out += "\\\""; break;
		case '\\': out += "\\\\"; break;
		case '\n': out += "\\n"; break;
		default:
			if (static_cast<unsigned char>(c) < 0x20) {
				char esc[8];
				std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(c));
				out += esc;
			} else
				out += c;
		}
	}
	return out + "\"";
}

void print_text(std::ostream &out, const Operation &o, const sim::BoardInfo *board)
{
	const Outcome &r = o.outcome;
	std::string subject = o.subject;
	if (o.op == Op::write && o.sent.size() > 16)
		subject = to_hex(o.sent, 0, 16) + " ... (" + std::to_string(o.sent.size()) + " bytes)";
	out << op_name(o.op) << ' ' << subject << ": " << summary(o);
	if (!o.late.empty())
		out << ", timed out (longer than --timeout " << o.late << ")";
	if (o.expected && !o.matched)
		out << " (expected " << *o.expected << ")";
	if (r.length_ns)
		out << "  (" << short_millis(*r.length_ns) << " ms)";
	out << '\n';
	// A line logged again and again (a receive timeout per byte) is shown once, with its count.
	for (std::size_t i = 0; o.show_log && i < r.log.size();) {
		const KernelLine &l = r.log[i];
		std::size_t same = 1;
		while (i + same < r.log.size() && r.log[i + same].raw == l.raw)
			++same;
		std::string raw = l.raw;
		if (!raw.empty() && raw.back() == '\n')
			raw.pop_back();
		out << "  kernel   " << short_millis(l.time_ns) << " ms  " << printable(raw) << "   ("
		    << level_name(l.level) << (l.level == KernelLine::default_level ? " level)" : ")");
		if (same > 1)
			out << ", " << same << " times up to " << short_millis(r.log[i + same - 1].time_ns) << " ms";
		out << '\n';
		i += same;
	}
	if (o.op != Op::read || !r.ok())
		return;
	switch (shape_of(r.data, board)) {
	case Shape::empty:
		if (stores_frames(board))
			out << "  (no stored response: nothing was written since the module was loaded)\n";
		break;
	case Shape::frame: {
		Frame f = *as_frame(r.data);
		out << "  header   " << to_hex(f.header) << '\n';
		out << "  length   " << to_hex(f.length) << " (" << static_cast<int>(f.length) << " data byte"
		    << (f.length == 1 ? "" : "s") << ")\n";
		if (!f.data.empty())
			out << "  data     " << wrapped(f.data, "           ") << '\n';
		out << "  trailer  " << to_hex(f.trailer) << '\n';
		break;
	}
	case Shape::answer: out << "  answer   " << to_hex(r.data) << '\n'; break;
	case Shape::bytes:
		out << "  bytes    " << wrapped(r.data, "           ") << '\n';
		if (stores_frames(board))
			out << "  (not a whole frame: the length byte does not match the count)\n";
		break;
	}
}

void print_json(std::ostream &out, const Operation &o, const sim::BoardInfo *board)
{
	const Outcome &r = o.outcome;
	out << "{\"op\":\"" << op_name(o.op) << '"';
	switch (o.op) {
	case Op::load: out << ",\"board\":" << json_string(board->name); break;
	case Op::open:
	case Op::reopen: out << ",\"device\":" << json_string(o.subject); break;
	case Op::write: out << ",\"bytes\":" << json_string(to_hex(o.sent)) << ",\"count\":" << o.sent.size(); break;
	case Op::read: out << ",\"len\":" << o.len; break;
	}
	if (o.round)
		out << ",\"round\":" << o.round;
	if (const std::size_t colon = o.where.rfind(':'); colon != std::string::npos)
		out << ",\"file\":" << json_string(o.where.substr(0, colon))
		    << ",\"line\":" << o.where.substr(colon + 1);
	out << ",\"ok\":" << (failed(o) || !o.late.empty() ? "false" : "true");
	if (r.ok())
		out << ",\"result\":" << r.result;
	else
		out << ",\"errno\":" << r.error << ",\"error\":" << json_string(errno_name(r.error))
		    << ",\"message\":" << json_string(errno_text(r.error));
	if (short_write(o))
		out << ",\"short\":true";
	if (r.timed_out || !o.late.empty())
		out << ",\"timed_out\":true";
	if (o.outcome.interrupted)
		out << ",\"interrupted\":true";
	if (o.expected)
		out << ",\"expected\":" << json_string(*o.expected)
		    << ",\"matched\":" << (o.matched ? "true" : "false");
	if (!o.hint.empty())
		out << ",\"hint\":" << json_string(o.hint);
	if (r.start_ns)
		out << ",\"start_ms\":" << millis(*r.start_ns) << ",\"ms\":" << millis(*r.length_ns);
	if (o.op == Op::read && r.ok()) {
		out << ",\"data\":" << json_string(to_hex(r.data));
		switch (shape_of(r.data, board)) {
		case Shape::frame: {
			Frame f = *as_frame(r.data);
			out << ",\"frame\":{\"header\":" << json_string(to_hex(f.header))
			    << ",\"length\":" << static_cast<int>(f.length)
			    << ",\"data\":" << json_string(to_hex(f.data))
			    << ",\"trailer\":" << json_string(to_hex(f.trailer)) << '}';
			break;
		}
		case Shape::answer: out << ",\"answer\":" << json_string(to_hex(r.data)); break;
		case Shape::empty:
		case Shape::bytes: break;
		}
	}
	if (r.log_read && o.show_log) {
		out << ",\"log\":[";
		for (std::size_t i = 0; i < r.log.size(); ++i) {
			const KernelLine &l = r.log[i];
			out << (i ? "," : "") << "{\"ms\":" << millis(l.time_ns) << ",\"level\":";
			if (l.level == KernelLine::default_level)
				out << "null";
			else
				out << l.level;
			out << ",\"text\":" << json_string(l.text) << ",\"raw\":" << json_string(l.raw) << '}';
		}
		out << ']';
	}
	out << "}\n";
}

namespace {

// Where a failure's own account is: the kernel's lines under the call (in
// its object's "log" with --json), which the real kernel also keeps for
// dmesg and journalctl -k; the simulated kernel's are only glentctl's.
std::string log_pointer(const Operation &o, const LogPlace &log)
{
	const bool lines = !o.outcome.log.empty() && log.shown;
	if (log.simulated) {
		if (!log.shown)
			return "--quiet-log left out the simulated kernel's lines; run without it to see them";
		if (!lines)
			return "";
		return log.json ? "the simulated kernel's lines in its \"log\" say more"
				: "the simulated kernel's lines above say more";
	}
	if (!lines)
		return "see the kernel log: dmesg, or journalctl -k";
	return std::string(log.json ? "the kernel's lines in its \"log\" say more"
				    : "the kernel's lines above say more") +
	       " (dmesg, journalctl -k)";
}

std::string joined(const std::string &a, const std::string &b) { return a.empty() || b.empty() ? a + b : a + "; " + b; }

// A read's EPERM where the board is known, told or from the module's lines.
std::string read_eperm_hint(const sim::BoardInfo &b, const Operation &o, const std::string &log)
{
	if (b.answers.kind == sim::Answers::frame)
		return read_refused(b, o.len) + " (give a larger --len; " + std::to_string(default_read_len) +
		       " holds any frame)";
	return joined(read_refused(b, o.len) + " the read", log);
}

} // namespace

void print_exit_json(std::ostream &out, int status, const std::string &reason)
{
	out << "{\"op\":\"exit\",\"status\":" << status << ",\"reason\":" << json_string(reason) << "}\n";
}

std::string failure_hint(const Operation &o, const sim::BoardInfo *board, const LogPlace &place)
{
	const int e = o.outcome.error;
	if (short_write(o) || o.outcome.timed_out || o.outcome.interrupted)
		return "";
	const std::string log = log_pointer(o, place);
	if (o.op == Op::open || o.op == Op::reopen) {
		if (e == EBUSY)
			return "another program has the device open, and only one may at a time";
		if (e == ENOENT)
			return GLENT_SIM ? "no such device node; is the module loaded? (" + sim_boards() +
						   " runs a simulated board)"
					 : "no such device node; is the module loaded? (see glent(4))";
		if (e == EACCES)
			return "no permission to open it: the device is for the glent group; see glent(4), PERMISSIONS";
		if (e == ENODEV || e == ENXIO) {
			const std::string owner = node_owner(o.subject);
			if (!owner.empty())
				return "the node is " + owner +
				       ", not glent's (misc 10:3): that driver has no device behind it";
			return "the node is there, but no driver behind it: the module is not loaded";
		}
	} else if (o.op == Op::write) {
		if (e == EPERM)
			return joined("the exchange with the controller failed (no answer, or not all of it)", log);
		if (e == EINVAL && o.sent.size() > longest_command(board))
			return "a command is at most " + std::to_string(longest_command(board)) +
			       " bytes, this one has " + std::to_string(o.sent.size());
		if (e == EFAULT)
			return "the module could not copy the command from user memory";
	} else if (o.op == Op::read) {
		const sim::BoardInfo *refusing = refuses_read(board, o.len);
		if (e == EPERM && board->answers.kind != sim::Answers::by_shape)
			return read_eperm_hint(*board, o, log);
		if (e == EPERM) {
			if (const sim::BoardInfo *b = eperm_board(o.outcome))
				return read_eperm_hint(*b, o, log) + " (told by the module's lines: " +
				       (b->answers.kind == sim::Answers::fixed
						? std::string("it logged \"") + read_failed_line + "\")"
						: std::string("it logged no read failure)"));
			std::string hint;
			for (const sim::BoardInfo &b : sim::boards())
				if (b.answers.kind != sim::Answers::by_shape)
					hint += (hint.empty() ? "on the " : ", on the ") + std::string(b.kind) + " " +
						read_refused(b, o.len);
			return joined(hint + "; the board cannot be told, as the kernel's lines were not read: "
					     "give --board",
				      log);
		}
		if (e == EINVAL && refusing) {
			const std::string size = std::to_string(refusing->answers.size);
			return "an answer on the " + std::string(refusing->kind) + " is " + size +
			       " bytes: give --len " + size + " or more";
		}
		if (e == EFAULT)
			return "the module could not copy the answer to user memory";
	}
	return "";
}

std::string failure_message(const Operation &o, const sim::BoardInfo *board, const LogPlace &log)
{
	const int e = o.outcome.error;
	std::string what;
	switch (o.op) {
	case Op::load: what = "the simulated module would not load"; break;
	case Op::open:
	case Op::reopen: what = "cannot open " + o.subject; break;
	case Op::write: what = "write failed"; break;
	case Op::read: what = "read failed"; break;
	}
	if (short_write(o))
		return "glentctl: write failed: a short write, " + std::to_string(o.outcome.result) + " of the " +
		       bytes(o.sent.size()) + "; glent's device takes a whole command and returns 0, so " + o.subject +
		       " went to something else, which took part of it";
	if (o.outcome.timed_out)
		return std::string("glentctl: ") + (o.op == Op::reopen ? "open" : op_name(o.op)) +
		       " timed out: no result, and the call was interrupted";
	if (o.outcome.interrupted)
		return std::string("glentctl: ") + (o.op == Op::reopen ? "open" : op_name(o.op)) +
		       " interrupted by SIGINT: no result";
	return joined("glentctl: " + what + ": " + errno_text(e) + " (" + errno_name(e) + ")",
		      failure_hint(o, board, log));
}

int failure_status(const Operation &o, const sim::BoardInfo *board)
{
	const int e = o.outcome.error;
	if (o.outcome.timed_out)
		return exit_timeout;
	if (o.outcome.interrupted)
		return exit_interrupted;
	if (short_write(o))
		return exit_exchange;
	switch (o.op) {
	case Op::load: return exit_failure;
	case Op::open:
	case Op::reopen: return exit_device;
	case Op::write: return e == EPERM ? exit_exchange : e == EINVAL ? exit_usage : exit_device;
	case Op::read:
		if (e == EINVAL)
			return exit_usage;
		if (e != EPERM)
			return exit_device;
		// A read on a board that stores frames fails only for a buffer
		// shorter than the frame; one on a board of fixed answers, whose
		// buffer holds an answer, only when the controller does not answer.
		// On a board not known, the module's lines tell which; without
		// them, and with a buffer that either could have refused, it is
		// counted as the exchange's.
		if (board->answers.kind == sim::Answers::by_shape) {
			if (const sim::BoardInfo *b = eperm_board(o.outcome))
				board = b;
			else if (eperm_is_the_buffer(o.len))
				return exit_usage;
		}
		return stores_frames(board) ? exit_usage : exit_exchange;
	}
	return exit_device;
}

} // namespace glentctl
