// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl: sends a command to the board's controller through the glent
// device and prints the answer, from a real device node or from the module
// running on a simulated board, where it can also show the exchange as a
// timeline and write every line of the board to a VCD file.
#include "cli.h"
#include "device.h"
#include "interrupt.h"
#include "output.h"
#include "session.h"
#include "shell.h"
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

// The run's end: its exit status and why, for the JSON stream's last object.
struct Ending {
	int status;
	std::string reason;
};

// The run on an open device: its steps (--count times over), or the lines
// typed in the interactive mode.
Ending run_session(const Options &o, Device &dev, bool simulated)
{
	Session session(o, dev, simulated);
	const int status = o.shell ? run_shell(o, session) : session.run();
	return {status, session.reason()};
}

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

// The trace could not be written: said, and why, for the run's end.
std::string print_trace_failure(const Options &o, int error)
{
	if (o.json) {
		std::cout << "{\"op\":\"trace\",\"path\":" << json_string(o.trace_path) << ",\"ok\":false,\"error\":\""
			  << errno_name(error) << "\",\"message\":" << json_string(errno_text(error)) << "}\n";
		flush(std::cout);
	}
	const std::string reason =
		"cannot write the trace to " + o.trace_path + ": " + errno_text(error) + " (" + errno_name(error) + ")";
	std::cerr << "glentctl: " << reason << '\n';
	return reason;
}

// The simulated host's side: the load before, the timeline and the trace after.
Ending run_simulated(const Options &o)
{
	// The trace file is opened before anything runs: a run whose trace
	// cannot be written is not made.
	std::ofstream trace;
	if (!o.trace_path.empty()) {
		errno = 0;
		trace.open(o.trace_path, std::ios::binary | std::ios::trunc);
		if (!trace) {
			return {exit_failure, print_trace_failure(o, errno ? errno : EIO)};
		}
	}

	SimDevice dev(*o.sim);
	Outcome load = dev.start();
	Operation op{Op::load, load, std::string("glent on ") + o.sim->board->simulated};
	op.show_log = !o.quiet_log;
	if (o.json)
		print_json(std::cout, op, dev.board());
	else if (!o.raw)
		print_text(std::cout, op, dev.board());
	flush(std::cout);
	if (!load.ok()) {
		std::string message = failure_message(op, dev.board(), {true, o.json, !o.quiet_log});
		if (!dev.load_error().empty())
			message += " (" + dev.load_error() + ")";
		std::cerr << message << '\n';
		return {exit_failure, message.substr(10)};
	}

	Ending end = run_session(o, dev, true); // it closes the device
	dev.finish();

	if (o.timeline) {
		Timeline t = build_timeline(dev);
		if (o.json)
			print_timeline_json(std::cout, t);
		else
			print_timeline_text(std::cout, t, output_columns());
		flush(std::cout);
	}
	if (!o.trace_path.empty()) {
		errno = 0;
		dev.host().trace.write_vcd(trace, {capture_date(), trace_comment(o), dev.host().clock.now()});
		trace.close();
		if (!trace)
			return {exit_failure, print_trace_failure(o, errno ? errno : EIO)};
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
	return end;
}
#endif

Ending run_real(const Options &o)
{
	if (!o.force) {
		bool refused = false;
		std::string why = check_device_node(o.device, refused);
		if (refused) {
			std::cerr << "glentctl: " << why << '\n';
			return {exit_device, why};
		}
		if (!why.empty())
			std::cerr << "glentctl: warning: " << why << '\n';
	}
	// The kernel's lines are read even with --quiet-log: a read's EPERM on
	// a board not told is judged by them.
	std::unique_ptr<Device> dev = make_real_device({o.device, o.decode_as, o.timeout_ns, true});
	return run_session(o, *dev, false);
}

int run(int argc, char **argv)
{
	ParseResult p = parse_command_line(argc, argv);
	errno = 0;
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
	interrupt::catch_next();
#if GLENT_SIM
	const Ending end = o.sim ? run_simulated(o) : run_real(o);
#else
	const Ending end = run_real(o);
#endif
	if (o.json) {
		print_exit_json(std::cout, end.status, end.reason);
		flush(std::cout);
	}
	return end.status;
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
