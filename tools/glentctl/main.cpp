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

class Session {
public:
	Session(const Options &o, Device &dev) : o_(o), dev_(dev), notices_(SlowNotice::stderr_is_terminal()) {}

	// Prints an operation; its exit status.
	int report(const Operation &op)
	{
		if (o_.raw) {
			if (op.op == Op::read && op.outcome.ok())
				std::cout << to_hex(op.outcome.data) << '\n';
		} else if (o_.json) {
			print_json(std::cout, op, dev_.board());
		} else {
			print_text(std::cout, op, dev_.board());
		}
		std::cout.flush();
		last_ = op.outcome;
		if (op.outcome.ok())
			return exit_ok;
		// A call whose script line says what it must give is judged by that.
		if (expect_)
			return exit_ok;
		std::cerr << failure_message(op, dev_.board()) << '\n';
		return op.outcome.error == EPERM ? exit_exchange : exit_device;
	}

	// Opens the device, runs every step's calls in order and closes it.  The
	// first failure ends the run unless --keep-going; its status is the run's.
	int run()
	{
		int status = open(Op::open);
		if (status != exit_ok && !o_.keep_going)
			return status;
		status = run_steps(status);
		dev_.close();
		return status;
	}

private:
	// Every step's calls, from a run whose status is so far status.
	int run_steps(int status)
	{
		for (const Step &step : o_.steps)
			for (std::size_t i = 0; i < step.command->calls.size(); ++i) {
				const bool last = i + 1 == step.command->calls.size();
				expect_ = last && step.expect ? &*step.expect : nullptr;
				int s = run(step.command->calls[i], step);
				if (expect_)
					s = check(step);
				expect_ = nullptr;
				if (s == exit_ok)
					continue;
				if (status == exit_ok)
					status = s;
				if (!o_.keep_going)
					return status;
			}
		return status;
	}

	// The step's last call against what its script line expects.
	int check(const Step &step)
	{
		const Expectation &e = *step.expect;
		const bool met = e.error ? last_.error == e.error
					 : last_.ok() && last_.result == e.result && (!e.data || last_.data == *e.data);
		if (met)
			return exit_ok;
		const std::string got = !last_.ok() ? errno_name(last_.error)
						    : std::to_string(last_.result) +
							      (last_.data.empty() ? "" : " " + to_hex(last_.data));
		std::cerr << "glentctl: " << step.where << ": " << step.command->name << ": expected " << e.text
			  << ", got " << got << '\n';
		return exit_unexpected;
	}

	int open(Op op)
	{
		Outcome opened;
		{
			SlowNotice n(notices_, "waiting for the device to open");
			opened = dev_.open();
		}
		return report({op, opened, dev_.path()});
	}

	int run(Call call, const Step &step)
	{
		switch (call) {
		case Call::write:
			return write(step);
		case Call::read:
			return read(step);
		case Call::reopen:
			dev_.close();
			return open(Op::reopen);
		}
		return exit_failure;
	}

	int write(const Step &step)
	{
		Outcome r;
		{
			SlowNotice n(notices_, "waiting for the controller's answer (on the UART board the first call "
					       "after an open waits 1.3 s for the controller's reset; a controller that "
					       "does not answer holds a write for about 1.45 s)");
			r = dev_.write(step.bytes);
		}
		Operation op{Op::write, r, step.bytes.empty() ? std::string("(0 bytes)") : to_hex(step.bytes)};
		op.sent = step.bytes;
		return report(op);
	}

	int read(const Step &step)
	{
		Outcome r;
		{
			SlowNotice n(notices_, "waiting for the controller's answer");
			r = dev_.read(step.read_len);
		}
		Operation op{Op::read, r, std::to_string(step.read_len)};
		op.len = step.read_len;
		return report(op);
	}

	const Options &o_;
	Device &dev_;
	bool notices_;
	Outcome last_;                       // the last call's
	const Expectation *expect_ = nullptr; // what the call running now must give
};

#if GLENT_SIM
std::string trace_comment(const Options &o)
{
	std::string c = std::string("glentctl on ") + o.sim->board->simulated;
	if (*o.sim->board->signals)
		c += std::string("; ") + o.sim->board->signals;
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

// The simulated host's side: the load before, the timeline and the trace after.
int run_simulated(const Options &o)
{
	SimDevice dev(*o.sim);
	Outcome load = dev.start();
	Operation op{Op::load, load, std::string("glent on ") + o.sim->board->simulated};
	if (o.json)
		print_json(std::cout, op, dev.board());
	else if (!o.raw)
		print_text(std::cout, op, dev.board());
	if (!load.ok()) {
		std::cerr << failure_message(op, dev.board());
		if (!dev.load_error().empty())
			std::cerr << " (" << dev.load_error() << ")";
		std::cerr << '\n';
		return exit_failure;
	}

	int status = Session(o, dev).run(); // it closes the device

	if (o.timeline) {
		Timeline t = build_timeline(dev);
		if (o.json)
			print_timeline_json(std::cout, t);
		else
			print_timeline_text(std::cout, t);
	}
	if (!o.trace_path.empty()) {
		int error = 0;
		std::ofstream f(o.trace_path, std::ios::binary | std::ios::trunc);
		if (!f)
			error = errno ? errno : EIO;
		else
			dev.host().trace.write_vcd(f, {capture_date(), trace_comment(o), dev.host().clock.now()});
		f.close();
		if (!f && !error)
			error = errno ? errno : EIO;
		const sim::Trace &trace = dev.host().trace;
		if (o.json) {
			std::cout << "{\"op\":\"trace\",\"path\":" << json_string(o.trace_path) << ",\"ok\":" << (error ? "false" : "true");
			if (error)
				std::cout << ",\"error\":\"" << errno_name(error) << "\",\"message\":" << json_string(errno_text(error));
			else
				std::cout << ",\"lines\":" << trace.signals().size() << ",\"changes\":" << trace.changes().size();
			std::cout << "}\n";
		}
		if (error) {
			std::cerr << "glentctl: cannot write the trace to " << o.trace_path << ": " << errno_text(error) << " ("
				  << errno_name(error) << ")\n";
			return status == exit_ok ? exit_failure : status;
		}
		if (!o.json && !o.raw)
			std::cout << "\ntrace written to " << o.trace_path << ": " << trace.signals().size() << " lines, "
				  << trace.changes().size() << " changes\n";
	}
	return status;
}
#endif

int run(int argc, char **argv)
{
	ParseResult p = parse_command_line(argc, argv);
	std::cout << p.out;
	std::cerr << p.err;
	if (!p.options)
		return p.status;
	const Options &o = *p.options;
	if (o.controller_table) {
		std::cout << controller_table(o);
		return exit_ok;
	}
#if GLENT_SIM
	if (o.sim)
		return run_simulated(o);
#endif
	std::unique_ptr<Device> dev = make_real_device(o.device, o.decode_as);
	return Session(o, *dev).run();
}

} // namespace

} // namespace glentctl

int main(int argc, char **argv)
{
	try {
		return glentctl::run(argc, argv);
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
