// SPDX-License-Identifier: MIT OR GPL-2.0
#include "timeline.h"

#include "output.h"

#include "sim/models/uart16550.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/ioctl.h>
#include <unistd.h>

namespace glentctl {

namespace {

// Busy-waits shorter than this are the bit-level settling and poll waits:
// the wire rows around them say more.
constexpr std::uint64_t shown_busy_wait = sim::us(500);

class Builder {
public:
	// What took time (a port access, a wait) begins at t; an instant (a log
	// line, a line change, a decoded character) happens at t.
	void add(TimelineRow row, bool instant = false) { rows_.push_back({std::move(row), instant}); }
	void instant(TimelineRow row) { add(std::move(row), true); }
	// glentctl's calls, in the order made.
	void call(std::uint64_t t, std::string text, bool end)
	{
		calls_.push_back({{t, false, end ? "return" : "call", std::move(text)}, end});
	}

	// At one time, what took time goes before the instants it caused.  A
	// call's start goes before everything at its time; its end goes after
	// the instants at its time, which happened before it returned, but
	// before what takes time from then on, which the next call did.
	std::vector<TimelineRow> finish()
	{
		std::stable_sort(rows_.begin(), rows_.end(), [](const Row &a, const Row &b) {
			if (a.row.time != b.row.time)
				return a.row.time < b.row.time;
			return !a.instant && b.instant;
		});
		std::vector<TimelineRow> out;
		std::size_t next = 0;
		for (CallRow &c : calls_) {
			while (next < rows_.size() && rows_[next].row.time < c.row.time)
				out.push_back(std::move(rows_[next++].row));
			if (c.end) {
				std::size_t same = next;
				while (same < rows_.size() && rows_[same].row.time == c.row.time)
					++same;
				auto first = rows_.begin() + static_cast<std::ptrdiff_t>(next);
				auto split =
					std::stable_partition(first, rows_.begin() + static_cast<std::ptrdiff_t>(same),
							      [](const Row &r) { return r.instant; });
				for (; first != split; ++first, ++next)
					out.push_back(std::move(first->row));
			}
			out.push_back(std::move(c.row));
		}
		while (next < rows_.size())
			out.push_back(std::move(rows_[next++].row));
		return out;
	}

private:
	struct Row {
		TimelineRow row;
		bool instant;
	};
	struct CallRow {
		TimelineRow row;
		bool end;
	};
	std::vector<Row> rows_;
	std::vector<CallRow> calls_;
};

// Runs of rows that repeat with a period of one or two rows (a receive
// timeout and its log line, byte after byte) fold into their first round and
// a count.
std::vector<TimelineRow> fold_repeats(std::vector<TimelineRow> rows)
{
	auto same = [&](std::size_t a, std::size_t b) {
		return rows[a].wire == rows[b].wire && rows[a].kind == rows[b].kind && rows[a].text == rows[b].text;
	};
	std::vector<TimelineRow> out;
	std::size_t i = 0;
	while (i < rows.size()) {
		std::size_t best_period = 0, best_rounds = 1;
		for (std::size_t period = 1; period <= 2; ++period) {
			std::size_t rounds = 1;
			while (i + (rounds + 1) * period <= rows.size()) {
				bool match = true;
				for (std::size_t k = 0; k < period && match; ++k)
					match = same(i + k, i + rounds * period + k);
				if (!match)
					break;
				++rounds;
			}
			if (rounds > best_rounds && rounds >= 3) {
				best_period = period;
				best_rounds = rounds;
			}
		}
		if (!best_period) {
			out.push_back(std::move(rows[i++]));
			continue;
		}
		std::uint64_t last = rows[i + best_rounds * best_period - 1].time;
		for (std::size_t k = 0; k < best_period; ++k)
			out.push_back(std::move(rows[i + k]));
		char text[96];
		std::snprintf(text, sizeof text, "... %s %zu more times, up to %.3f ms",
			      best_period == 1 ? "the same" : "the same two rows", best_rounds - 1,
			      static_cast<double>(last) / 1e6);
		out.push_back({out.back().time, false, "repeat", text});
		i += best_rounds * best_period;
	}
	return out;
}

// Bytes as the dumps and glentctl's own input show them: "a5".
std::string hex_byte(std::uint32_t v) { return to_hex(static_cast<std::uint8_t>(v & 0xFF)); }

// The models' notes write a byte as "0x71": in the timeline it is "71", as
// everywhere else glentctl prints one.
std::string one_hex_form(const std::string &note)
{
	std::string s;
	for (std::size_t i = 0; i < note.size(); ++i) {
		if (note.compare(i, 2, "0x") == 0 && i + 4 <= note.size() &&
		    std::isxdigit(static_cast<unsigned char>(note[i + 2])) &&
		    std::isxdigit(static_cast<unsigned char>(note[i + 3])) &&
		    (i + 4 == note.size() || !std::isxdigit(static_cast<unsigned char>(note[i + 4])))) {
			s += static_cast<char>(std::tolower(static_cast<unsigned char>(note[i + 2])));
			s += static_cast<char>(std::tolower(static_cast<unsigned char>(note[i + 3])));
			i += 3;
			continue;
		}
		s += note[i];
	}
	return s;
}

std::string ms_span(std::uint64_t ns)
{
	char s[32];
	if (ns % sim::ms(1) == 0)
		std::snprintf(s, sizeof s, "%llu ms", static_cast<unsigned long long>(ns / sim::ms(1)));
	else
		std::snprintf(s, sizeof s, "%.3f ms", static_cast<double>(ns) / 1e6);
	return s;
}

// The line format that LCR and the divisor give, as a person writes it.
std::string line_format(std::uint8_t lcr, unsigned divisor)
{
	if (divisor == 0)
		return "no divisor";
	char parity = 'N';
	if (lcr & sim::uart::LCR_PARITY) {
		if (lcr & sim::uart::LCR_SPAR)
			parity = lcr & sim::uart::LCR_EPAR ? 'S' : 'M';
		else
			parity = lcr & sim::uart::LCR_EPAR ? 'E' : 'O';
	}
	char s[48];
	std::snprintf(s, sizeof s, "%u baud %d%c%d", sim::uart::input_clock_hz / 16 / divisor,
		      5 + (lcr & sim::uart::LCR_WLEN_MASK), parity, lcr & sim::uart::LCR_STOP ? 2 : 1);
	return s;
}

// The module's accesses to its UART's registers, at the base the board's
// row gives, as rows: each byte put in
// THR or taken from RBR, with the LSR polls right before it; a poll loop
// that ends without a byte; and each burst of register set-up, with the line
// format it leaves.  A lone status read says nothing new and is left out.
//
// Each step takes the run of accesses that starts at i, adds its row and
// returns where the next run starts.  The UART's DLAB, line control and
// divisor carry over from one burst to the next, as they do in the UART.
class UartRows {
public:
	UartRows(Builder &b, const std::vector<sim::PortAccess> &log, sim::Nanos cost, std::uint16_t base)
	    : b_(b), log_(log), cost_(cost), base_(base)
	{}

	void add_all()
	{
		if (!base_)
			return;
		std::size_t i = 0;
		while (i < log_.size()) {
			if (!is_uart(i))
				++i;
			else if (is_lsr_read(i))
				i = polls(i);
			else if (is_data(i))
				i = data(i, "");
			else
				i = burst(i);
		}
	}

private:
	bool is_uart(std::size_t k) const
	{
		return k < log_.size() && log_[k].width == 1 && log_[k].port >= base_ && log_[k].port < base_ + 8;
	}
	int reg(std::size_t k) const { return log_[k].port - base_; }
	bool is_data(std::size_t k) const { return is_uart(k) && !dlab_ && reg(k) == sim::uart::RBR; }
	bool is_lsr_read(std::size_t k) const
	{
		return is_uart(k) && reg(k) == sim::uart::LSR && log_[k].dir == sim::Dir::in;
	}

	std::string reg_name(int r, bool out) const
	{
		static const char *const names[8][2] = {{"RBR", "THR"}, {"IER", "IER"}, {"IIR", "FCR"}, {"LCR", "LCR"},
							{"MCR", "MCR"}, {"LSR", "LSR"}, {"MSR", "MSR"}, {"SCR", "SCR"}};
		if (dlab_ && r == sim::uart::DLL)
			return "DLL";
		if (dlab_ && r == sim::uart::DLM)
			return "DLM";
		return names[r][out];
	}

	// A byte through THR or RBR, after what polled for it.
	std::size_t data(std::size_t k, const std::string &polled)
	{
		const sim::PortAccess &d = log_[k];
		const bool out = d.dir == sim::Dir::out;
		TimelineRow row{d.time, false, out ? "put" : "take",
				out ? "puts " + hex_byte(d.value) + " in THR" + polled
				    : "takes " + hex_byte(d.value) + " from RBR" + polled};
		row.byte = static_cast<std::uint8_t>(d.value);
		b_.add(row);
		return k + 1;
	}

	// LSR read back to back: the byte they waited for, or what they saw.
	std::size_t polls(std::size_t i)
	{
		std::size_t j = i;
		bool ready = false;
		while (is_lsr_read(j)) {
			ready = ready || (log_[j].value & sim::uart::LSR_DR);
			++j;
		}
		const std::size_t count = j - i;
		const std::string span = ms_span(log_[j - 1].time + cost_ - log_[i].time);
		if (is_data(j))
			return data(j,
				    count > 1 ? " (after " + std::to_string(count) + " LSR polls, " + span + ")" : "");
		if (count > 1 && !ready)
			b_.add({log_[i].time, false, "poll",
				"LSR polled " + std::to_string(count) + " times in " + span + ": no byte came"});
		else if (count > 1)
			b_.add({log_[i].time, false, "poll",
				"LSR polled " + std::to_string(count) + " times, last " + hex_byte(log_[j - 1].value)});
		return j;
	}

	// A burst of register accesses, back to back: one row naming each, or
	// the line format it set up.
	std::size_t burst(std::size_t i)
	{
		std::vector<std::string> accesses;
		Setup setup;
		std::size_t j = i;
		for (; is_uart(j) && !is_data(j); ++j) {
			const sim::PortAccess &c = log_[j];
			const bool out = c.dir == sim::Dir::out;
			accesses.push_back(reg_name(reg(j), out) + (out ? " <- " : " -> ") + hex_byte(c.value));
			if (out)
				write(reg(j), static_cast<std::uint8_t>(c.value), setup);
		}
		std::string text;
		const bool set_up = setup.format_set && accesses.size() > 1;
		if (set_up) {
			text = "UART set-up: " + line_format(lcr_, divisor_) + ", IER " + hex_byte(setup.ier) +
			       ", FCR " + hex_byte(setup.fcr) + ", MCR " + hex_byte(setup.mcr) + " (" +
			       std::to_string(accesses.size()) + " register accesses)";
		} else {
			for (const std::string &a : accesses)
				text += (text.empty() ? "" : ", ") + a;
		}
		b_.add({log_[i].time, false, set_up ? "setup" : "registers", text});
		return j;
	}

	// What a burst wrote, for its set-up row.
	struct Setup {
		bool format_set = false;
		std::uint8_t ier = 0, fcr = 0, mcr = 0;
	};

	void write(int r, std::uint8_t v, Setup &setup)
	{
		namespace u = sim::uart;
		if (dlab_ && r == u::DLL)
			divisor_ = (divisor_ & 0xFF00) | v;
		else if (dlab_ && r == u::DLM)
			divisor_ = (divisor_ & 0x00FF) | v << 8;
		else if (r == u::IER)
			setup.ier = v;
		else if (r == u::FCR)
			setup.fcr = v;
		else if (r == u::MCR)
			setup.mcr = v;
		if (r == u::LCR) {
			lcr_ = v;
			dlab_ = v & u::LCR_DLAB;
			setup.format_set = !dlab_;
		}
	}

	Builder &b_;
	const std::vector<sim::PortAccess> &log_;
	const sim::Nanos cost_;
	const std::uint16_t base_;
	bool dlab_ = false;
	std::uint8_t lcr_ = 0;
	unsigned divisor_ = 0;
};

void wait_rows(Builder &b, const std::vector<sim::Wait> &waits)
{
	std::size_t i = 0;
	while (i < waits.size()) {
		const sim::Wait &w = waits[i];
		std::uint64_t total = w.length;
		std::size_t j = i + 1;
		while (j < waits.size() && waits[j].kind == w.kind &&
		       waits[j].time == waits[j - 1].time + waits[j - 1].length) {
			total += waits[j].length;
			++j;
		}
		if (w.kind == sim::WaitKind::sleep)
			b.add({w.time, false, "sleep", "sleeps " + ms_span(total)});
		else if (total >= shown_busy_wait)
			b.add({w.time, false, "busy_wait", "busy-waits " + ms_span(total)});
		i = j;
	}
}

// The line as the board's row names it: "uart.reset".
std::string line_name(const sim::Trace::Signal &s) { return s.scope + "." + s.name; }

// What a level on a control line means for the board, as its row says.
std::string line_change(const sim::TraceView &view, const sim::Trace::Signal &s, std::uint32_t v)
{
	std::string level = v == sim::Trace::z ? "released" : v ? "high" : "low";
	std::string what = s.name + " " + level;
	if (v != sim::Trace::z)
		for (const sim::LineMeaning &m : view.lines)
			if (line_name(s) == m.line)
				what += std::string(" (") + (v ? m.high : m.low) + ")";
	return what;
}

bool decoded_line(const sim::TraceView &view, const sim::Trace::Signal &s)
{
	return std::find(view.decoded.begin(), view.decoded.end(), line_name(s)) != view.decoded.end();
}

std::string column(const std::string &s, std::size_t width)
{
	std::string c = s;
	if (c.size() < width)
		c.resize(width, ' ');
	return c;
}

} // namespace

Timeline build_timeline(SimDevice &device)
{
	sim::Host &host = device.host();
	Builder b;
	for (const SimDevice::Call &c : device.calls()) {
		b.call(c.start, "== " + c.what, false);
		if (c.name == "pause")
			continue; // a pause returns nothing to show
		std::string result = c.result;
		if (!result.empty() && result[0] == '-')
			result = errno_name(std::stoi(result.substr(1)));
		b.call(c.end, "== " + c.name + " returned " + result + ", after " + ms_span(c.end - c.start), true);
	}
	// The module's work item runs outside every call (an open queues it):
	// its runs are marked, ahead of what it did at the same time.
	for (const sim::Workqueue::Run &w : host.work.runs()) {
		char text[96];
		std::snprintf(text, sizeof text, "work item runs (queued at %.3f ms)",
			      static_cast<double>(w.queued) / 1e6);
		b.add({w.start, false, "work", text});
		if (w.end)
			b.add({w.end, false, "work", "work item returns, after " + ms_span(w.end - w.start)});
	}
	const sim::TraceView &view = device.board()->trace;
	UartRows(b, host.ports.log(), host.ports.access_cost, view.uart_base).add_all();
	wait_rows(b, host.waits());
	for (const sim::LogLine &l : host.log.lines()) {
		std::string raw = l.raw;
		while (!raw.empty() && raw.back() == '\n')
			raw.pop_back();
		TimelineRow row{l.time, false, "printk", "printk " + raw + " (" + level_name(l.level) + ")"};
		if (l.level != KernelLine::default_level)
			row.level = l.level;
		b.instant(row);
	}
	const sim::Trace &trace = host.trace;
	// Serial characters from their start bit, as a protocol view marks them;
	// the trace's notes for them come at the stop bit.
	for (const SimDevice::SerialChar &c : device.serial_characters()) {
		TimelineRow row{c.start, true, c.wire, c.wire + " " + hex_byte(c.value)};
		row.byte = c.value;
		b.instant(row);
	}
	const std::vector<std::string> serial = device.serial_scopes();
	for (const sim::Trace::Note &n : trace.notes())
		if (std::find(serial.begin(), serial.end(), n.source) == serial.end())
			b.instant({n.time, true, "decoded", one_hex_form(n.text)});
	for (const sim::Trace::Change &c : trace.changes()) {
		const sim::Trace::Signal &s = trace.signals()[static_cast<std::size_t>(c.signal)];
		if (!decoded_line(view, s)) {
			TimelineRow row{c.time, true, "line", line_change(view, s, c.value)};
			row.line = line_name(s);
			row.state = c.value == sim::Trace::z ? "released" : c.value ? "high" : "low";
			b.instant(row);
		}
	}

	Timeline t;
	t.board = device.board();
	t.rows = fold_repeats(b.finish());
	t.end = host.clock.now();
	t.port_accesses = host.ports.log().size();
	for (const sim::Wait &w : host.waits()) {
		if (w.kind == sim::WaitKind::sleep) {
			++t.sleeps;
			t.sleep_ns += w.length;
		} else {
			++t.busy_waits;
			t.busy_ns += w.length;
		}
	}
	return t;
}

std::size_t output_columns()
{
	if (const char *columns = std::getenv("COLUMNS")) {
		char *end = nullptr;
		const unsigned long n = std::strtoul(columns, &end, 10);
		if (end != columns && *end == '\0' && n > 0)
			return n;
	}
	winsize size{};
	if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
		return size.ws_col;
	return 0;
}

void print_timeline_text(std::ostream &out, const Timeline &t, std::size_t columns)
{
	// The module's column is as wide as the wire's rows leave of the
	// terminal, between a narrow and the widest layout; a module row is
	// alone on its line, so a longer one runs on past the column.
	const char *wire = t.board->trace.wire_heading;
	std::size_t wire_width = std::strlen(wire);
	for (const TimelineRow &r : t.rows)
		if (r.wire)
			wire_width = std::max(wire_width, r.text.size());
	constexpr std::size_t time_width = 12, narrowest = 24, widest = 58;
	std::size_t module_width = widest;
	if (columns)
		module_width = std::clamp(columns > time_width + wire_width ? columns - time_width - wire_width : 0,
					  narrowest, widest);
	out << "\n        ms  " << column("module", module_width) << wire << '\n';
	for (const TimelineRow &r : t.rows) {
		char ms[24];
		std::snprintf(ms, sizeof ms, "%10.3f", static_cast<double>(r.time) / 1e6);
		out << ms << "  " << (r.wire ? std::string(module_width, ' ') + r.text : r.text) << '\n';
	}
	out << "\nvirtual time " << ms_span(t.end) << ": " << t.port_accesses << " port accesses, " << t.busy_waits
	    << " busy-waits (" << ms_span(t.busy_ns) << "), " << t.sleeps << " sleeps (" << ms_span(t.sleep_ns)
	    << ")\n";
}

void print_timeline_json(std::ostream &out, const Timeline &t)
{
	out << "{\"op\":\"timeline\",\"timeline\":[";
	for (std::size_t i = 0; i < t.rows.size(); ++i) {
		const TimelineRow &r = t.rows[i];
		out << (i ? "," : "") << "{\"ms\":" << millis(r.time) << ",\"side\":\"" << (r.wire ? "wire" : "module")
		    << "\",\"kind\":\"" << r.kind << '"';
		if (r.byte)
			out << ",\"byte\":\"" << to_hex(*r.byte) << '"';
		if (!r.line.empty())
			out << ",\"line\":" << json_string(r.line) << ",\"state\":\"" << r.state << '"';
		if (r.kind == "printk")
			out << ",\"level\":" << (r.level ? std::to_string(*r.level) : "null");
		out << ",\"text\":" << json_string(r.text) << '}';
	}
	out << "],\"end_ms\":" << millis(t.end) << ",\"port_accesses\":" << t.port_accesses
	    << ",\"busy_waits\":" << t.busy_waits << ",\"busy_ms\":" << millis(t.busy_ns) << ",\"sleeps\":" << t.sleeps
	    << ",\"sleep_ms\":" << millis(t.sleep_ns) << "}\n";
}

} // namespace glentctl
