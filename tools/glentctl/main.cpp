// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl: sends a command to the board's controller through the glent
// device and prints the answer, from a real device node or from the module
// running on a simulated board, where it can also show the exchange as a
// timeline and write every line of the board to a VCD file.
#include "cli.h"
#include "device.h"
#include "notice.h"
#include "output.h"
#if GLENT_SIM
#include "sim_device.h"
#include "timeline.h"
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>

namespace glentctl {

namespace {

// glentctl's own output could not be written: what it was, and the errno.
struct OutputFailed {
	std::string what;
	int error;
};

// What has been printed must have reached its file before the run goes on:
// a result nobody can read is no result.
void flush(std::ostream &out, const std::string &what = "standard output")
{
	errno = 0;
	out.flush();
	if (!out)
		throw OutputFailed{what, errno ? errno : EIO};
}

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

// A call's outcome as --quiet-log wants it.
Outcome quiet(const Options &o, Outcome r)
{
	if (o.quiet_log) {
		r.log.clear();
		r.log_read = false;
	}
	return r;
}

class Session {
public:
	Session(const Options &o, Device &dev) : o_(o), dev_(dev), notices_(SlowNotice::stderr_is_terminal()) {}

	// Opens the device, runs every step's calls in order, --count times
	// over, and closes it.  The first failure ends the run unless
	// --keep-going; its status is the run's.
	int run()
	{
		int status = open(Op::open);
		if (status != exit_ok && !o_.keep_going)
			return status;
		unsigned long rounds = 0, clean = 0;
		bool stopped = false;
		for (round_ = 1; round_ <= o_.count && !stopped; ++round_) {
			if (round_ > 1 && o_.interval_ns)
				dev_.pause(o_.interval_ns);
			if (o_.count > 1 && !o_.raw && !o_.json) {
				std::cout << "round " << round_ << " of " << o_.count << '\n';
				flush(std::cout);
			}
			int round_status = run_steps();
			++rounds;
			clean += round_status == exit_ok;
			if (round_status != exit_ok) {
				if (status == exit_ok)
					status = round_status;
				stopped = !o_.keep_going;
			}
		}
		dev_.close();
		if (o_.count > 1)
			print_rounds(rounds, clean);
		return status;
	}

private:
	// Every step's calls, once; the status of the round's first failure.
	int run_steps()
	{
		int status = exit_ok;
		for (const Step &step : o_.steps)
			for (std::size_t i = 0; i < step.command->calls.size(); ++i) {
				const bool last = i + 1 == step.command->calls.size();
				int s = run(step.command->calls[i], step,
					    last && step.expect ? &*step.expect : nullptr);
				if (s == exit_ok)
					continue;
				if (status == exit_ok)
					status = s;
				if (!o_.keep_going)
					return status;
			}
		return status;
	}

	void print_rounds(unsigned long rounds, unsigned long clean)
	{
		if (o_.json)
			std::cout << "{\"op\":\"rounds\",\"count\":" << o_.count << ",\"run\":" << rounds
				  << ",\"ok\":" << clean << ",\"failed\":" << rounds - clean << "}\n";
		else if (!o_.raw)
			std::cout << "rounds: " << rounds << " of " << o_.count << " run, " << clean
				  << " without a failure"
				  << (rounds < o_.count ? " (stopped at the first failure)" : "") << '\n';
		flush(std::cout);
	}

	// Prints an operation and judges it: its exit status.
	int report(Operation op, const Step *step = nullptr, const Expectation *expect = nullptr)
	{
		op.round = o_.count > 1 ? round_ : 0; // 0 before the first round: the open
		if (o_.raw) {
			if (op.op == Op::read && op.outcome.ok())
				std::cout << to_hex(op.outcome.data) << '\n';
		} else if (o_.json) {
			print_json(std::cout, op, dev_.board());
		} else {
			print_text(std::cout, op, dev_.board());
		}
		flush(std::cout);

		int status = exit_ok;
		if (op.outcome.timed_out) {
			std::cerr << failure_message(op, dev_.board()) << " after "
				  << short_millis(*op.outcome.length_ns) << " ms (--timeout "
				  << seconds_text(*o_.timeout_ns) << ")\n";
			return exit_timeout;
		}
		if (expect) {
			// A call whose script line says what it must give is judged by that.
			status = check(*step, *expect, op.outcome);
		} else if (failed(op)) {
			if (!log_problem_said_ && !dev_.log_problem().empty()) {
				std::cerr << "glentctl: " << dev_.log_problem() << '\n';
				log_problem_said_ = true;
			}
			std::cerr << failure_message(op, dev_.board()) << '\n';
			status = failure_status(op, dev_.board());
		}
		if (o_.timeout_ns && op.outcome.length_ns && *op.outcome.length_ns > *o_.timeout_ns) {
			std::cerr
				<< "glentctl: "
				<< (op.op == Op::write  ? "write"
				    : op.op == Op::read ? "read"
							: "open")
				<< " took " << short_millis(*op.outcome.length_ns) << " ms, longer than --timeout "
				<< seconds_text(*o_.timeout_ns)
				<< " allows; no signal interrupts the module's waits, so it ran to its end (its result is "
				   "above)\n";
			if (status == exit_ok)
				status = exit_timeout;
		}
		return status;
	}

	// The step's last call against what its script line expects.
	int check(const Step &step, const Expectation &e, const Outcome &r)
	{
		const bool met =
			e.error ? r.error == e.error : r.ok() && r.result == e.result && (!e.data || r.data == *e.data);
		if (met)
			return exit_ok;
		const std::string got =
			!r.ok() ? errno_name(r.error)
				: std::to_string(r.result) + (r.data.empty() ? "" : " " + to_hex(r.data));
		std::cerr << "glentctl: " << step.where << ": " << step.command->name << ": expected " << e.text
			  << ", got " << got << '\n';
		return exit_unexpected;
	}

	int open(Op op)
	{
		Outcome opened;
		{
			SlowNotice n(notices_, "waiting for the device to open");
			opened = quiet(o_, dev_.open());
		}
		return report({op, opened, dev_.path()});
	}

	int run(Call call, const Step &step, const Expectation *expect)
	{
		switch (call) {
		case Call::write: return write(step, expect);
		case Call::read: return read(step, expect);
		case Call::reopen:
			dev_.close();
			{
				Outcome opened = quiet(o_, dev_.open());
				return report({Op::reopen, opened, dev_.path()}, &step, expect);
			}
		}
		return exit_failure;
	}

	int write(const Step &step, const Expectation *expect)
	{
		Outcome r;
		{
			SlowNotice n(notices_,
				     "waiting for the controller's answer (on the UART board the first call "
				     "after an open waits 1.3 s for the controller's reset; a controller that "
				     "does not answer holds a write for about 1.45 s)");
			r = quiet(o_, dev_.write(step.bytes));
		}
		Operation op{Op::write, r, step.bytes.empty() ? std::string("(0 bytes)") : to_hex(step.bytes)};
		op.sent = step.bytes;
		return report(op, &step, expect);
	}

	int read(const Step &step, const Expectation *expect)
	{
		Outcome r;
		{
			SlowNotice n(notices_, "waiting for the controller's answer");
			r = quiet(o_, dev_.read(step.read_len));
		}
		Operation op{Op::read, r, std::to_string(step.read_len)};
		op.len = step.read_len;
		return report(op, &step, expect);
	}

	const Options &o_;
	Device &dev_;
	bool notices_;
	unsigned long round_ = 0; // the round running, from 1
	bool log_problem_said_ = false;
};

#if GLENT_SIM
std::string trace_comment(const Options &o)
{
	std::string c = std::string("glentctl on ") + o.sim->board->simulated;
	if (*o.sim->board->trace.signals)
		c += std::string("; ") + o.sim->board->trace.signals;
	return c;
}

// When the trace was made, for the VCD's $date: now, or SOURCE_DATE_EPOCH
// where a reproducible file is wanted.
std::string capture_date()
{
	std::time_t t = std::time(nullptr);
	if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH"))
		t = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
	std::tm utc{};
	char text[64];
	if (!gmtime_r(&t, &utc) || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc))
		return "";
	return text;
}

void print_trace_failure(const Options &o, int error)
{
	if (o.json) {
		std::cout << "{\"op\":\"trace\",\"path\":" << json_string(o.trace_path) << ",\"ok\":false,\"error\":\""
			  << errno_name(error) << "\",\"message\":" << json_string(errno_text(error)) << "}\n";
		flush(std::cout);
	}
	std::cerr << "glentctl: cannot write the trace to " << o.trace_path << ": " << errno_text(error) << " ("
		  << errno_name(error) << ")\n";
}

// The simulated host's side: the load before, the timeline and the trace after.
int run_simulated(const Options &o)
{
	// The trace file is opened before anything runs: a run whose trace
	// cannot be written is not made.
	std::ofstream trace;
	if (!o.trace_path.empty()) {
		errno = 0;
		trace.open(o.trace_path, std::ios::binary | std::ios::trunc);
		if (!trace) {
			print_trace_failure(o, errno ? errno : EIO);
			return exit_failure;
		}
	}

	SimDevice dev(*o.sim);
	Outcome load = quiet(o, dev.start());
	Operation op{Op::load, load, std::string("glent on ") + o.sim->board->simulated};
	if (o.json)
		print_json(std::cout, op, dev.board());
	else if (!o.raw)
		print_text(std::cout, op, dev.board());
	flush(std::cout);
	if (!load.ok()) {
		std::cerr << failure_message(op, dev.board());
		if (!dev.load_error().empty())
			std::cerr << " (" << dev.load_error() << ")";
		std::cerr << '\n';
		return exit_failure;
	}

	int status = Session(o, dev).run(); // it closes the device
	dev.finish();

	if (o.timeline) {
		Timeline t = build_timeline(dev);
		if (o.json)
			print_timeline_json(std::cout, t);
		else
			print_timeline_text(std::cout, t);
		flush(std::cout);
	}
	if (!o.trace_path.empty()) {
		errno = 0;
		dev.host().trace.write_vcd(trace, {capture_date(), trace_comment(o), dev.host().clock.now()});
		trace.close();
		if (!trace) {
			print_trace_failure(o, errno ? errno : EIO);
			return exit_failure;
		}
		const sim::Trace &t = dev.host().trace;
		if (o.json)
			std::cout << "{\"op\":\"trace\",\"path\":" << json_string(o.trace_path)
				  << ",\"ok\":true,\"lines\":" << t.signals().size()
				  << ",\"changes\":" << t.changes().size() << "}\n";
		else if (!o.raw)
			std::cout << "\ntrace written to " << o.trace_path << ": " << t.signals().size() << " lines, "
				  << t.changes().size() << " changes\n";
		flush(std::cout);
	}
	return status;
}
#endif

int run_real(const Options &o)
{
	if (!o.force) {
		bool refused = false;
		std::string why = check_device_node(o.device, refused);
		if (refused) {
			std::cerr << "glentctl: " << why << '\n';
			return exit_device;
		}
		if (!why.empty())
			std::cerr << "glentctl: warning: " << why << '\n';
	}
	std::unique_ptr<Device> dev = make_real_device({o.device, o.decode_as, o.timeout_ns, !o.quiet_log});
	return Session(o, *dev).run();
}

int run(int argc, char **argv)
{
	ParseResult p = parse_command_line(argc, argv);
	std::cout << p.out;
	std::cerr << p.err;
	flush(std::cout);
	if (!p.options)
		return p.status;
	const Options &o = *p.options;
	if (o.controller_table) {
		std::cout << controller_table(o);
		flush(std::cout);
		return exit_ok;
	}
#if GLENT_SIM
	if (o.sim)
		return run_simulated(o);
#endif
	return run_real(o);
}

} // namespace

} // namespace glentctl

int main(int argc, char **argv)
{
	try {
		return glentctl::run(argc, argv);
	} catch (const glentctl::OutputFailed &e) {
		std::fprintf(stderr, "glentctl: cannot write %s: %s (%s)\n", e.what.c_str(), std::strerror(e.error),
			     glentctl::errno_name(e.error).c_str());
	} catch (const std::bad_alloc &) {
		std::fputs("glentctl: out of memory\n", stderr);
	} catch (const std::exception &e) {
		// A fault of glentctl or of the simulation, not of the user's input.
		std::fputs("glentctl: internal error", stderr);
		if (std::getenv("GLENTCTL_DEBUG"))
			std::fprintf(stderr, ": %s", e.what());
		std::fputs("\n", stderr);
	}
	return glentctl::exit_failure;
}
