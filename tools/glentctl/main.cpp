// glentctl: sends a command to the board's controller through the glent
// device and prints the answer, from a real device node or from the module
// running on a simulated board, where it can also show the exchange as a
// timeline and write every line of the board to a VCD file.
#include "cli.h"
#include "device.h"
#include "notice.h"
#include "output.h"
#include "sim_device.h"
#include "timeline.h"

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
		if (o_.json)
			print_json(std::cout, op, dev_.board());
		else
			print_text(std::cout, op, dev_.board());
		std::cout.flush();
		if (op.outcome.ok())
			return exit_ok;
		std::cerr << failure_message(op, dev_.board()) << '\n';
		return op.outcome.error == EPERM ? exit_exchange : exit_device;
	}

	int run()
	{
		Outcome opened;
		{
			SlowNotice n(notices_, "waiting for the device to open (on the UART board an open resets the "
					       "controller: 1.3 s)");
			opened = dev_.open();
		}
		if (int status = report({Op::open, opened, dev_.path()}))
			return status;
		int status = exit_ok;
		for (Call call : o_.command->calls) {
			status = run(call);
			if (status != exit_ok)
				break;
		}
		dev_.close();
		return status;
	}

private:
	int run(Call call)
	{
		switch (call) {
		case Call::write:
			return write();
		case Call::read:
			return read();
		}
		return exit_failure;
	}

	int write()
	{
		Outcome r;
		{
			SlowNotice n(notices_, "waiting for the controller's answer (a controller that does not answer "
					       "holds a write for about 1.45 s)");
			r = dev_.write(o_.bytes);
		}
		Operation op{Op::write, r, o_.bytes.empty() ? std::string("(0 bytes)") : to_hex(o_.bytes)};
		op.sent = o_.bytes;
		return report(op);
	}

	int read()
	{
		Outcome r;
		{
			SlowNotice n(notices_, "waiting for the controller's answer");
			r = dev_.read(o_.read_len);
		}
		Operation op{Op::read, r, std::to_string(o_.read_len)};
		op.len = o_.read_len;
		return report(op);
	}

	const Options &o_;
	Device &dev_;
	bool notices_;
};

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
	else
		print_text(std::cout, op, dev.board());
	if (!load.ok()) {
		std::cerr << failure_message(op, dev.board());
		if (!dev.load_error().empty())
			std::cerr << " (" << dev.load_error() << ")";
		std::cerr << '\n';
		return exit_failure;
	}

	int status = Session(o, dev).run();
	dev.close();

	if (o.timeline) {
		Timeline t = build_timeline(dev);
		if (o.json)
			print_timeline_json(std::cout, t);
		else
			print_timeline_text(std::cout, t);
	}
	if (!o.trace_path.empty()) {
		std::ofstream f(o.trace_path, std::ios::binary | std::ios::trunc);
		if (f)
			dev.host().trace.write_vcd(f, {capture_date(), trace_comment(o), dev.host().clock.now()});
		f.close();
		if (!f) {
			std::cerr << "glentctl: cannot write the trace to " << o.trace_path << ": " << std::strerror(errno)
				  << '\n';
			return status == exit_ok ? exit_failure : status;
		}
		const sim::Trace &trace = dev.host().trace;
		if (o.json)
			std::cout << "{\"trace\":" << json_string(o.trace_path) << ",\"lines\":" << trace.signals().size()
				  << ",\"changes\":" << trace.changes().size() << "}\n";
		else
			std::cout << "\ntrace written to " << o.trace_path << ": " << trace.signals().size() << " lines, "
				  << trace.changes().size() << " changes\n";
	}
	return status;
}

int run(int argc, char **argv)
{
	ParseResult p = parse_command_line(argc, argv);
	std::cout << p.out;
	std::cerr << p.err;
	if (!p.options)
		return p.status;
	const Options &o = *p.options;
	if (o.sim)
		return run_simulated(o);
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
