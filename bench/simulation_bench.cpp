// SPDX-License-Identifier: MIT OR GPL-2.0
// How fast the simulated host runs the module: each row is one operation on
// a simulated board, timed on the wall clock by Google Benchmark, beside the
// virtual time that the operation took on the board.
//
// Counters of every row:
//   virtual_ms  virtual time of one operation
//   speedup     virtual seconds per wall second: how much faster than the
//               board itself the simulation runs
//   accesses    port accesses of one operation
//   n_gpio, n_uart, n_other   those accesses by what answers them
//   n_waits, n_events, n_chars, n_calls   udelay/msleep calls, clock events
//               (beyond the characters' own), characters on the wires, and
//               other host calls (the lock and unlock around each call)
// Each row comes in three settings of what the host records: quiet (nothing),
// records (the port log and the list of waits, as tests have them) and trace
// (those and the line trace with its notes).  An iteration also forgets what
// the host and the I2C bus recorded.
//
// The primitive rows time the host's own pieces alone: an empty host call, a
// port access that no device answers, a GPIO register read, a UART LSR read,
// a udelay, a clock event, and a character on a wire taken by a receiver.
// At the end, every operation's floor is its counts times the primitives'
// costs from the same run, beside its measured time as an efficiency.
#include "rigs.h"

#include "glent/kernel.h"
#include "sim/models/serial_line.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench::Bytes;
using bench::Cost;
using bench::Meter;
using bench::Records;

// --- counts of an operation ---------------------------------------------------

// What one operation is made of, in the primitives' terms.
struct Counts {
	double gpio = 0, uart = 0, other = 0; // port accesses by who answers
	double waits = 0, events = 0, chars = 0, calls = 0;
};

struct Ranges {
	std::uint16_t gpio_base = 0; // 0: no GPIO block
	std::uint16_t uart_base = 0; // 0: no UART
};

// Runs op once with the host's records on and counts what it did.
Counts count_once(sim::Host &host, const Ranges &ranges, const std::vector<const sim::SerialWire *> &wires,
		  const std::function<void()> &op)
{
	const bool ports = host.ports.recording, waits = host.recording_waits;
	host.ports.recording = true;
	host.recording_waits = true;
	host.ports.clear_log();
	host.clear_waits();
	const std::uint64_t events = host.clock.events_run(), locks = host.lock_taken();
	std::uint64_t chars = 0;
	for (const sim::SerialWire *w : wires)
		chars += w->characters_sent();
	op();
	Counts c;
	for (const sim::PortAccess &a : host.ports.log()) {
		if (ranges.gpio_base && a.port >= ranges.gpio_base && a.port < ranges.gpio_base + 64)
			++c.gpio;
		else if (ranges.uart_base && a.port >= ranges.uart_base && a.port < ranges.uart_base + 8)
			++c.uart;
		else
			++c.other;
	}
	c.waits = static_cast<double>(host.waits().size());
	for (const sim::SerialWire *w : wires)
		c.chars += static_cast<double>(w->characters_sent());
	c.chars -= static_cast<double>(chars);
	// Each character's receiver event is in the character's own cost.
	c.events = std::max(0.0, static_cast<double>(host.clock.events_run() - events) - c.chars);
	c.calls = 2.0 * static_cast<double>(host.lock_taken() - locks);
	host.ports.clear_log();
	host.clear_waits();
	host.ports.recording = ports;
	host.recording_waits = waits;
	return c;
}

void report(benchmark::State &state, sim::Nanos virtual_total, std::uint64_t accesses, const Counts &n)
{
	const double per = 1.0 / static_cast<double>(state.iterations());
	state.counters["virtual_ms"] = benchmark::Counter(virtual_total / 1e6 * per);
	state.counters["speedup"] = benchmark::Counter(virtual_total / 1e9, benchmark::Counter::kIsRate);
	state.counters["accesses"] = benchmark::Counter(static_cast<double>(accesses) * per);
	state.counters["n_gpio"] = n.gpio;
	state.counters["n_uart"] = n.uart;
	state.counters["n_other"] = n.other;
	state.counters["n_waits"] = n.waits;
	state.counters["n_events"] = n.events;
	state.counters["n_chars"] = n.chars;
	state.counters["n_calls"] = n.calls;
}

const Bytes worked_command{0xC0, 0xC1};

void uart_exchange(benchmark::State &state, Records r, std::size_t frame_len)
{
	bench::UartRig rig(r);
	if (frame_len)
		rig.answer(worked_command, bench::test_frame(frame_len));
	else
		rig.silent(worked_command);
	const glent_ssize_t expect = frame_len ? 0 : -1;
	const Counts n = count_once(rig.host, {rig.board->bridge().decoded_base(), sim::PelnaBoard::uart_base},
				    {&rig.board->tx(), &rig.board->rx()}, [&] { rig.exchange(); });
	bench::clear_host_records(rig.host);
	sim::Nanos virtual_total = 0;
	std::uint64_t accesses = 0;
	for (auto _ : state) {
		Meter m(rig.host);
		glent_ssize_t rc = rig.exchange();
		Cost c = m.cost();
		if (rc != expect) {
			state.SkipWithError("the exchange did not end as it should");
			break;
		}
		virtual_total += c.elapsed;
		accesses += c.accesses();
		rig.forget();
	}
	report(state, virtual_total, accesses, n);
}

void i2c_op(benchmark::State &state, Records r, std::size_t write_len, bool read)
{
	bench::I2cRig rig(r);
	rig.set_command(write_len);
	const glent_ssize_t expect = read ? 4 : 0;
	const Counts n = count_once(rig.host, {rig.board->bridge().decoded_base(), 0}, {},
				    [&] { read ? rig.read() : rig.write(); });
	rig.clear();
	sim::Nanos virtual_total = 0;
	std::uint64_t accesses = 0;
	for (auto _ : state) {
		Meter m(rig.host);
		glent_ssize_t rc = read ? rig.read() : rig.write();
		Cost c = m.cost();
		if (rc != expect) {
			state.SkipWithError("the I2C transaction failed");
			break;
		}
		virtual_total += c.elapsed;
		accesses += c.accesses();
		rig.clear();
	}
	report(state, virtual_total, accesses, n);
}

// One load: the module object taken up by the simulated loader and its
// init_module, with the bring-up of the board.  A fresh host and board for
// each; only the load itself is timed (manual time), so that neither making
// the board nor the harness's pause and resume count.
struct LoadBoard {
	explicit LoadBoard(Records r, bool uart_board) : host(std::make_unique<sim::Host>())
	{
		bench::set_records(*host, r);
		if (uart_board) {
			pelna = std::make_unique<sim::PelnaBoard>(*host);
		} else {
			sim::SmBoardOptions options;
			options.trace = r == Records::trace;
			sm = std::make_unique<sim::SmBoard>(*host, options);
		}
	}
	~LoadBoard()
	{
		host->unload();
		pelna.reset();
		sm.reset();
	}
	Ranges ranges()
	{
		if (pelna)
			return {pelna->bridge().decoded_base(), sim::PelnaBoard::uart_base};
		return {sm->bridge().decoded_base(), 0};
	}
	std::vector<const sim::SerialWire *> wires() const
	{
		if (pelna)
			return {&pelna->tx(), &pelna->rx()};
		return {};
	}
	std::unique_ptr<sim::Host> host;
	std::unique_ptr<sim::PelnaBoard> pelna;
	std::unique_ptr<sim::SmBoard> sm;
};

void load(benchmark::State &state, Records r, bool uart_board)
{
	Counts n;
	{
		LoadBoard b(r, uart_board);
		n = count_once(*b.host, b.ranges(), b.wires(), [&] { b.host->load(); });
	}
	sim::Nanos virtual_total = 0;
	std::uint64_t accesses = 0;
	for (auto _ : state) {
		auto b = std::make_unique<LoadBoard>(r, uart_board);
		Meter m(*b->host);
		auto t0 = std::chrono::steady_clock::now();
		int rc = b->host->load();
		auto t1 = std::chrono::steady_clock::now();
		Cost c = m.cost();
		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
		if (rc != 0) {
			state.SkipWithError("the load failed");
			break;
		}
		virtual_total += c.elapsed;
		accesses += c.accesses();
	}
	report(state, virtual_total, accesses, n);
}

// --- primitives ------------------------------------------------------------------

// Each iteration of a primitive row runs it this many times.
constexpr int primitive_batch = 64;

// The UART board, loaded and open, for the port primitives: the accesses go
// through the seam's functions as the module's do.
void primitive_port(benchmark::State &state, Records r, int which)
{
	bench::UartRig rig(r);
	const unsigned gpio_lvl = rig.board->bridge().decoded_base() + 0x0C;
	const unsigned lsr = sim::PelnaBoard::uart_base + 5;
	constexpr int batch = primitive_batch;
	for (auto _ : state) {
		for (int i = 0; i < batch; ++i) {
			switch (which) {
			case 0: glent_pci_dev_put(nullptr); break; // an empty host call
			case 1: benchmark::DoNotOptimize(glent_inb(0x80)); break;
			case 2: benchmark::DoNotOptimize(glent_inl(gpio_lvl)); break;
			case 3: benchmark::DoNotOptimize(glent_inb(lsr)); break;
			case 4: glent_udelay(1); break;
			}
		}
		if (r != Records::none) {
			rig.host.ports.clear_log();
			rig.host.clear_waits();
		}
	}
}

// A clock event scheduled and run.
void primitive_event(benchmark::State &state, Records)
{
	sim::Host host;
	int fired = 0;
	constexpr int batch = primitive_batch;
	for (auto _ : state) {
		for (int i = 0; i < batch; ++i) {
			host.clock.after(1, [&fired] { ++fired; });
			host.clock.advance(1);
		}
	}
	benchmark::DoNotOptimize(fired);
}

// A character sent on a wire and taken by a receiver in the same settings,
// its receiver's event included.
void primitive_char(benchmark::State &state, Records r)
{
	sim::Host host;
	bench::set_records(host, r);
	sim::SerialWire wire(host.clock, host.trace, "bench", "wire");
	unsigned got = 0;
	sim::SerialReceiver rx(
		host.clock, wire, [] { return sim::line_9600_8e1; }, [&got](std::uint8_t v, unsigned) { got += v; });
	const sim::Nanos frame = sim::line_9600_8e1.frame_time();
	constexpr int batch = primitive_batch;
	std::uint8_t v = 0;
	for (auto _ : state) {
		for (int i = 0; i < batch; ++i) {
			wire.send(v++, sim::line_9600_8e1);
			host.clock.advance(frame + sim::us(10));
		}
		if (r == Records::trace)
			host.trace.clear();
	}
	benchmark::DoNotOptimize(got);
}

const char *const primitive_names[] = {"host_call", "port_nobody", "gpio_register", "uart_lsr",
				       "udelay",    "clock_event", "character"};

void register_all()
{
	struct Row {
		std::string name;
		std::function<void(benchmark::State &, Records)> run;
		bool manual_time;
	};
	std::vector<Row> rows;
	for (int p = 0; p < 5; ++p)
		rows.push_back({std::string("primitive/") + primitive_names[p],
				[p](benchmark::State &s, Records r) { primitive_port(s, r, p); }, false});
	rows.push_back({"primitive/clock_event", primitive_event, false});
	rows.push_back({"primitive/character", primitive_char, false});
	const Row ops[] = {
		{"uart_exchange/cmd2_frame16", [](benchmark::State &s, Records r) { uart_exchange(s, r, 16); }, false},
		{"uart_exchange/cmd2_frame259", [](benchmark::State &s, Records r) { uart_exchange(s, r, 259); },
		 false},
		{"uart_exchange/cmd2_silent", [](benchmark::State &s, Records r) { uart_exchange(s, r, 0); }, false},
		{"i2c_write/4", [](benchmark::State &s, Records r) { i2c_op(s, r, 4, false); }, false},
		{"i2c_write/260", [](benchmark::State &s, Records r) { i2c_op(s, r, 260, false); }, false},
		{"i2c_read/4", [](benchmark::State &s, Records r) { i2c_op(s, r, 0, true); }, false},
		{"load/uart_board", [](benchmark::State &s, Records r) { load(s, r, true); }, true},
		{"load/i2c_board", [](benchmark::State &s, Records r) { load(s, r, false); }, true},
	};
	rows.insert(rows.end(), std::begin(ops), std::end(ops));
	for (const Row &row : rows)
		for (Records r : {Records::none, Records::host, Records::trace}) {
			// The primitives have no trace of their own but the character's.
			if (row.name.rfind("primitive/", 0) == 0 && r == Records::trace &&
			    row.name != "primitive/character")
				continue;
			auto *b = benchmark::RegisterBenchmark((row.name + "/" + bench::records_name(r)).c_str(),
							       [run = row.run, r](benchmark::State &s) { run(s, r); });
			if (row.manual_time)
				b->UseManualTime();
			else
				b->UseRealTime();
			b->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", [](const std::vector<double> &v) {
				return *std::min_element(v.begin(), v.end());
			});
		}
}

// The usual table; after it one line per operation with its three settings
// side by side, then the primitives and every operation's floor.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
	SummaryReporter() : ConsoleReporter(OO_Tabular) {}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs) {
			if (run.error_occurred) {
				++errors;
				continue;
			}
			// With repetitions, the fastest stands for the row: other work on
			// the machine only ever slows a run down.
			bool fastest = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
			if (run.run_type == Run::RT_Aggregate && !fastest)
				continue;
			std::string name = run.run_name.function_name;
			std::size_t slash = name.rfind('/');
			std::string op = name.substr(0, slash), mode = name.substr(slash + 1);
			Figure &f = rows_[op][mode];
			if (f.from_fastest && !fastest)
				continue;
			double wall_us = run.GetAdjustedRealTime();
			Figure nf;
			nf.from_fastest = fastest;
			if (op.rfind("primitive/", 0) == 0) {
				// Batches of items: the time of one item, in nanoseconds.
				nf.wall_us = wall_us / primitive_batch;
			} else {
				// Virtual time is the same in every run: the speed-up of the
				// fastest run is that of its wall time.
				nf.wall_us = wall_us;
				nf.virtual_ms = counter(run, "virtual_ms");
				nf.speedup = nf.virtual_ms * 1e3 / wall_us;
				nf.n = {counter(run, "n_gpio"),  counter(run, "n_uart"),   counter(run, "n_other"),
					counter(run, "n_waits"), counter(run, "n_events"), counter(run, "n_chars"),
					counter(run, "n_calls")};
			}
			f = nf;
			if (std::find(order_.begin(), order_.end(), op) == order_.end())
				order_.push_back(op);
		}
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		if (order_.empty())
			return;
		std::FILE *out = stdout;
		std::fflush(out);
		std::fprintf(out, "\nPer operation: wall time to simulate it (us) and speed-up over real time, "
				  "by what the host records\n\n");
		std::fprintf(out, "%-28s %11s %10s %9s %10s %9s %10s %9s %9s\n", "operation", "virtual ms", "quiet us",
			     "x real", "records us", "x real", "trace us", "x real", "trace +%");
		for (const std::string &op : order_) {
			if (is_primitive(op))
				continue;
			auto &modes = rows_[op];
			auto cell = [&](const char *mode, bool speed) {
				auto it = modes.find(mode);
				char s[32] = "-";
				if (it != modes.end())
					std::snprintf(s, sizeof s, speed ? "%.0f" : "%.2f",
						      speed ? it->second.speedup : it->second.wall_us);
				return std::string(s);
			};
			double virtual_ms = modes.empty() ? 0 : modes.begin()->second.virtual_ms;
			std::string trace_cost = "-";
			if (modes.count("records") && modes.count("trace")) {
				char s[32];
				std::snprintf(s, sizeof s, "%+.0f",
					      100.0 * (modes["trace"].wall_us / modes["records"].wall_us - 1.0));
				trace_cost = s;
			}
			std::fprintf(out, "%-28s %11.3f %10s %9s %10s %9s %10s %9s %9s\n", op.c_str(), virtual_ms,
				     cell("quiet", false).c_str(), cell("quiet", true).c_str(),
				     cell("records", false).c_str(), cell("records", true).c_str(),
				     cell("trace", false).c_str(), cell("trace", true).c_str(), trace_cost.c_str());
		}

		std::fprintf(out, "\nPrimitives: ns each, by what the host records\n\n");
		std::fprintf(out, "%-28s %9s %9s %9s\n", "primitive", "quiet", "records", "trace");
		for (const char *p : primitive_names) {
			std::string op = std::string("primitive/") + p;
			std::fprintf(out, "%-28s %9s %9s %9s\n", op.c_str(), ns_cell(op, "quiet").c_str(),
				     ns_cell(op, "records").c_str(), ns_cell(op, "trace").c_str());
		}

		std::fprintf(out, "\nFloor: each operation's counts times the primitives' costs (the same setting; "
				  "the trace's rows against the records primitives but for the character), "
				  "beside its measured time\n\n");
		std::fprintf(out, "%-28s %-8s %6s %6s %6s %6s %7s %6s %6s %11s %11s %7s\n", "operation", "records",
			     "gpio", "uart", "other", "waits", "events", "chars", "calls", "floor us", "measured us",
			     "effic.");
		for (const std::string &op : order_) {
			if (is_primitive(op))
				continue;
			for (const char *mode : {"quiet", "records", "trace"}) {
				auto it = rows_[op].find(mode);
				if (it == rows_[op].end())
					continue;
				const Figure &f = it->second;
				double floor_ns = floor_of(f.n, mode);
				if (floor_ns < 0)
					continue;
				std::fprintf(
					out,
					"%-28s %-8s %6.0f %6.0f %6.0f %6.0f %7.0f %6.0f %6.0f %11.3f %11.3f %6.0f%%\n",
					op.c_str(), mode, f.n.gpio, f.n.uart, f.n.other, f.n.waits, f.n.events,
					f.n.chars, f.n.calls, floor_ns / 1e3, f.wall_us,
					100.0 * floor_ns / 1e3 / f.wall_us);
			}
		}
	}

	int errors = 0;

private:
	struct Figure {
		double wall_us = 0, speedup = 0, virtual_ms = 0;
		bool from_fastest = false;
		Counts n;
	};
	static bool is_primitive(const std::string &op) { return op.rfind("primitive/", 0) == 0; }
	static double counter(const Run &run, const char *name)
	{
		auto it = run.counters.find(name);
		return it == run.counters.end() ? 0 : it->second.value;
	}
	// A primitive's cost in ns, or -1 when it did not run.
	double prim(const char *name, const std::string &mode)
	{
		auto op = rows_.find(std::string("primitive/") + name);
		if (op == rows_.end())
			return -1;
		auto it = op->second.find(mode);
		if (it == op->second.end() && mode == "trace" && std::string(name) != "character")
			it = op->second.find("records");
		return it == op->second.end() ? -1 : it->second.wall_us * 1e3;
	}
	std::string ns_cell(const std::string &op, const char *mode)
	{
		auto it = rows_[op].find(mode);
		char s[32] = "-";
		if (it != rows_[op].end())
			std::snprintf(s, sizeof s, "%.1f", it->second.wall_us * 1e3);
		return s;
	}
	double floor_of(const Counts &n, const std::string &mode)
	{
		const double call = prim("host_call", mode), nobody = prim("port_nobody", mode),
			     gpio = prim("gpio_register", mode), uart = prim("uart_lsr", mode),
			     wait = prim("udelay", mode), event = prim("clock_event", mode),
			     character = prim("character", mode);
		for (double c : {call, nobody, gpio, uart, wait, event, character})
			if (c < 0)
				return -1;
		return n.gpio * gpio + n.uart * uart + n.other * nobody + n.waits * wait + n.events * event +
		       n.chars * character + n.calls * call;
	}
	std::map<std::string, std::map<std::string, Figure>> rows_;
	std::vector<std::string> order_;
};

} // namespace

int main(int argc, char **argv)
{
	register_all();
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	SummaryReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return reporter.errors ? 1 : 0;
}
