// SPDX-License-Identifier: MIT OR GPL-2.0
#include "session.h"

#include "interrupt.h"
#include "notice.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace glentctl {

namespace {

// "1 s", "0.5 s": --timeout as given.
std::string seconds_text(std::uint64_t ns)
{
	std::string s = std::to_string(ns / 1'000'000'000u);
	if (std::uint64_t frac = ns % 1'000'000'000u) {
		char digits[16];
		std::snprintf(digits, sizeof digits, "%09llu", static_cast<unsigned long long>(frac));
		std::string f = digits;
		f.erase(f.find_last_not_of('0') + 1);
		s += "." + f;
	}
	return s + " s";
}

// A step's last call against what its script line expects.
bool met(const Expectation &e, const Outcome &r)
{
	return e.error ? r.error == e.error : r.ok() && r.result == e.result && (!e.data || r.data == *e.data);
}

// The call as the summary names it: as its line does.
std::string call_name(Call call, const Step &step)
{
	switch (call) {
	case Call::write:
		if (step.bytes.size() > 16)
			return "write " + to_hex(step.bytes, 0, 16) + " ... (" + std::to_string(step.bytes.size()) +
			       " bytes)";
		return "write " + (step.bytes.empty() ? std::string("(0 bytes)") : to_hex(step.bytes));
	case Call::read: return "read " + std::to_string(step.read_len);
	case Call::reopen: return "reopen";
	}
	return "";
}

} // namespace

Session::Session(const Options &o, Device &dev, bool simulated)
    : o_(o), dev_(dev), log_{simulated, o.json, !o.quiet_log}, notices_(SlowNotice::stderr_is_terminal())
{}

int Session::run()
{
	int status = open();
	if (status != exit_ok && !o_.keep_going)
		return status;
	unsigned long rounds = 0, clean = 0;
	bool stopped = false;
	for (round_ = 1; round_ <= o_.count && !stopped && !interrupt::requested(); ++round_) {
		if (round_ > 1 && o_.interval_ns)
			dev_.pause(o_.interval_ns);
		if (interrupt::requested())
			break;
		if (o_.count > 1 && !o_.raw && !o_.json) {
			std::cout << "round " << round_ << " of " << o_.count << '\n';
			flush(std::cout);
		}
		const int round_status = run_steps(o_.steps);
		++rounds;
		clean += round_status == exit_ok;
		stopped = round_status != exit_ok && !o_.keep_going;
	}
	dev_.close();
	const bool interrupted = interrupt::requested();
	if (interrupted && status_ != exit_interrupted)
		fail(exit_interrupted, "interrupted by SIGINT");
	if (o_.count > 1 || interrupted)
		print_rounds(rounds, clean, interrupted);
	return status_;
}

int Session::open()
{
	Outcome opened;
	{
		SlowNotice n(notices_, "waiting for the device to open");
		opened = dev_.open();
	}
	return report({Op::open, opened, dev_.path()});
}

int Session::run_line(const std::vector<Step> &steps)
{
	// A line that Ctrl-C cut short leaves the session's status as it was.
	const int status = status_;
	const std::string reason = reason_;
	const int s = run_steps(steps);
	if (s == exit_interrupted || interrupt::requested()) {
		status_ = status;
		reason_ = reason;
	}
	return s;
}

// Every step's calls, once; the status of the first failure.
int Session::run_steps(const std::vector<Step> &steps)
{
	int status = exit_ok;
	std::size_t index = 0;
	for (const Step &step : steps)
		for (std::size_t i = 0; i < step.command->calls.size(); ++i) {
			if (interrupt::requested())
				return status;
			const bool last = i + 1 == step.command->calls.size();
			const int s = run(step.command->calls[i], step, last && step.expect ? &*step.expect : nullptr,
					  index++);
			if (s == exit_ok)
				continue;
			if (status == exit_ok)
				status = s;
			if (!o_.keep_going)
				return status;
		}
	return status;
}

int Session::run(Call call, const Step &step, const Expectation *expect, std::size_t index)
{
	Outcome r;
	switch (call) {
	case Call::write: {
		{
			SlowNotice n(notices_,
				     "waiting for the controller's answer (on the UART board the first call "
				     "after an open waits 1.3 s for the controller's reset; a controller that "
				     "does not answer holds a write for about 1.45 s)");
			r = dev_.write(step.bytes);
		}
		Operation op{Op::write, r, step.bytes.empty() ? std::string("(0 bytes)") : to_hex(step.bytes)};
		op.sent = step.bytes;
		time(index, call_name(call, step), r);
		return report(op, &step, expect);
	}
	case Call::read: {
		{
			SlowNotice n(notices_, "waiting for the controller's answer");
			r = dev_.read(step.read_len);
		}
		Operation op{Op::read, r, std::to_string(step.read_len)};
		op.len = step.read_len;
		time(index, call_name(call, step), r);
		return report(op, &step, expect);
	}
	case Call::reopen:
		dev_.close();
		r = dev_.open();
		time(index, call_name(call, step), r);
		return report({Op::reopen, r, dev_.path()}, &step, expect);
	}
	return exit_failure;
}

void Session::time(std::size_t index, const std::string &call, const Outcome &r)
{
	if (times_.size() <= index)
		times_.resize(index + 1);
	Times &t = times_[index];
	t.call = call;
	if (!r.length_ns)
		return;
	const double ms = static_cast<double>(*r.length_ns) / 1e6;
	t.min = t.count ? std::min(t.min, ms) : ms;
	t.max = t.count ? std::max(t.max, ms) : ms;
	t.sum += ms;
	t.squares += ms * ms;
	++t.count;
}

// Prints an operation and judges it: its exit status.  The last call of a
// step whose script line says what it must give is judged by that; a call
// past --timeout fails for it, even one that gave what it should.
int Session::report(Operation op, const Step *step, const Expectation *expect)
{
	const Outcome &r = op.outcome;
	op.round = o_.count > 1 ? round_ : 0; // 0 before the first round: the open
	op.show_log = !o_.quiet_log;
	if (step)
		op.where = step->where;
	if (expect) {
		op.expected = expect->text;
		op.matched = met(*expect, r);
	}
	const bool late = o_.timeout_ns && r.length_ns && *r.length_ns > *o_.timeout_ns && !r.timed_out;
	if (late)
		op.late = seconds_text(*o_.timeout_ns);
	if (failed(op) && !(expect && op.matched))
		op.hint = failure_hint(op, dev_.board(), log_);
	if (o_.raw) {
		if (op.op == Op::read && r.ok())
			std::cout << to_hex(r.data) << '\n';
	} else if (o_.json) {
		print_json(std::cout, op, dev_.board());
	} else {
		print_text(std::cout, op, dev_.board());
	}
	flush(std::cout);

	int status = exit_ok;
	std::string message;
	if (r.timed_out) {
		message = failure_message(op, dev_.board(), log_) + " after " + short_millis(*r.length_ns) +
			  " ms (--timeout " + seconds_text(*o_.timeout_ns) + ")";
		status = exit_timeout;
	} else if (r.interrupted) {
		message = failure_message(op, dev_.board(), log_);
		status = exit_interrupted;
	} else if (expect && !op.matched) {
		const std::string got =
			!r.ok() ? errno_name(r.error)
				: std::to_string(r.result) + (r.data.empty() ? "" : " " + to_hex(r.data));
		message = "glentctl: " + step->where + ": " + step->command->name + ": expected " + expect->text +
			  ", got " + got;
		status = exit_unexpected;
	} else if (!expect && failed(op)) {
		if (!log_problem_said_ && !dev_.log_problem().empty() && !o_.quiet_log) {
			std::cerr << "glentctl: " << dev_.log_problem() << '\n';
			log_problem_said_ = true;
		}
		message = failure_message(op, dev_.board(), log_);
		status = failure_status(op, dev_.board());
	}
	if (!message.empty())
		std::cerr << message << '\n';
	if (late) {
		const std::string too_long =
			std::string("glentctl: ") + (op.op == Op::reopen ? "open" : op_name(op.op)) + " took " +
			short_millis(*r.length_ns) + " ms, longer than --timeout " + seconds_text(*o_.timeout_ns) +
			" allows; no signal interrupts the module's waits, so it ran to its end (its result is above)";
		std::cerr << too_long << '\n';
		if (status == exit_ok) {
			status = exit_timeout;
			message = too_long;
		}
	}
	return status == exit_ok ? exit_ok : fail(status, message);
}

int Session::fail(int status, const std::string &message)
{
	if (status == exit_interrupted || status_ == exit_ok) {
		status_ = status;
		reason_ = message.rfind("glentctl: ", 0) == 0 ? message.substr(10) : message;
	}
	return status;
}

void Session::print_rounds(unsigned long rounds, unsigned long clean, bool interrupted)
{
	auto mean = [](const Times &t) { return t.sum / static_cast<double>(t.count); };
	// The population's standard deviation, as ping's mdev.
	auto deviation = [&](const Times &t) {
		const double m = mean(t);
		return std::sqrt(std::max(0.0, t.squares / static_cast<double>(t.count) - m * m));
	};
	auto ms = [](double v) {
		char s[32];
		std::snprintf(s, sizeof s, "%.3f", v);
		return std::string(s);
	};
	if (o_.json) {
		std::cout << "{\"op\":\"rounds\",\"count\":" << o_.count << ",\"run\":" << rounds << ",\"ok\":" << clean
			  << ",\"failed\":" << rounds - clean;
		if (interrupted)
			std::cout << ",\"interrupted\":true";
		std::cout << ",\"calls\":[";
		for (std::size_t i = 0; i < times_.size(); ++i) {
			const Times &t = times_[i];
			std::cout << (i ? "," : "") << "{\"call\":" << json_string(t.call) << ",\"count\":" << t.count
				  << ",\"min_ms\":" << ms(t.min) << ",\"avg_ms\":" << ms(mean(t))
				  << ",\"max_ms\":" << ms(t.max) << ",\"dev_ms\":" << ms(deviation(t)) << '}';
		}
		std::cout << "]}\n";
	} else if (!o_.raw) {
		std::cout << "rounds: " << rounds << " of " << o_.count << " run, " << clean << " without a failure"
			  << (interrupted         ? " (interrupted)"
			      : rounds < o_.count ? " (stopped at the first failure)"
						  : "")
			  << '\n';
		std::size_t width = 0;
		for (const Times &t : times_)
			width = std::max(width, t.call.size());
		for (const Times &t : times_)
			std::cout << "  " << t.call << std::string(width - t.call.size(), ' ') << "  " << t.count
				  << (t.count == 1 ? " call" : " calls") << ", min/avg/max/dev " << ms(t.min) << "/"
				  << ms(mean(t)) << "/" << ms(t.max) << "/" << ms(deviation(t)) << " ms\n";
	}
	flush(std::cout);
}

} // namespace glentctl
