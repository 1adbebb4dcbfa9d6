// How fast the simulated host runs the module: each row is one operation on
// a simulated board, timed on the wall clock by Google Benchmark, beside the
// virtual time that the operation took on the board.
//
// Counters of every row:
//   virtual_ms  virtual time of one operation
//   speedup     virtual seconds per wall second: how much faster than the
//               board itself the simulation runs
//   accesses    port accesses of one operation
// Each row comes in three settings of what the host records: quiet (nothing),
// records (the port log and the list of waits, as tests have them) and trace
// (those and the line trace with its notes).  An iteration also forgets what
// the host and the I2C bus recorded; the serial wires keep every character
// they carried, which nothing lets a user forget.
#include "rigs.h"

#include "sim/boards/board_table.h"

#include <benchmark/benchmark.h>

#include <algorithm>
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

void report(benchmark::State &state, sim::Nanos virtual_total, std::uint64_t accesses)
{
	const double per = 1.0 / static_cast<double>(state.iterations());
	state.counters["virtual_ms"] = benchmark::Counter(virtual_total / 1e6 * per);
	state.counters["speedup"] = benchmark::Counter(virtual_total / 1e9, benchmark::Counter::kIsRate);
	state.counters["accesses"] = benchmark::Counter(static_cast<double>(accesses) * per);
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
		bench::clear_host_records(rig.host);
	}
	report(state, virtual_total, accesses);
}

void i2c_op(benchmark::State &state, Records r, std::size_t write_len, bool read)
{
	bench::I2cRig rig(r);
	rig.set_command(write_len);
	const glent_ssize_t expect = read ? 4 : 0;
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
	report(state, virtual_total, accesses);
}

// One load: the module object opened by the simulated loader and its
// init_module, with the bring-up of the board.  A fresh host and board for
// each, made and taken down outside the timed part.
void load(benchmark::State &state, Records r, const char *board)
{
	sim::Nanos virtual_total = 0;
	std::uint64_t accesses = 0;
	for (auto _ : state) {
		state.PauseTiming();
		auto host = std::make_unique<sim::Host>();
		bench::set_records(*host, r);
		// The board leaves the trace as the records say.
		std::unique_ptr<sim::Board> b = sim::board_named(board)->attach(*host);
		state.ResumeTiming();

		Meter m(*host);
		int rc = host->load();
		Cost c = m.cost();

		state.PauseTiming();
		if (rc != 0) {
			state.SkipWithError("the load failed");
			break;
		}
		virtual_total += c.elapsed;
		accesses += c.accesses();
		host->unload();
		b.reset();
		host.reset();
		state.ResumeTiming();
	}
	report(state, virtual_total, accesses);
}

void register_all()
{
	struct Row {
		std::string name;
		std::function<void(benchmark::State &, Records)> run;
	};
	const Row rows[] = {
	    {"uart_exchange/cmd2_frame16", [](benchmark::State &s, Records r) { uart_exchange(s, r, 16); }},
	    {"uart_exchange/cmd2_frame259", [](benchmark::State &s, Records r) { uart_exchange(s, r, 259); }},
	    {"uart_exchange/cmd2_silent", [](benchmark::State &s, Records r) { uart_exchange(s, r, 0); }},
	    {"i2c_write/4", [](benchmark::State &s, Records r) { i2c_op(s, r, 4, false); }},
	    {"i2c_write/260", [](benchmark::State &s, Records r) { i2c_op(s, r, 260, false); }},
	    {"i2c_read/4", [](benchmark::State &s, Records r) { i2c_op(s, r, 0, true); }},
	    {"load/uart_board", [](benchmark::State &s, Records r) { load(s, r, "pelna"); }},
	    {"load/i2c_board", [](benchmark::State &s, Records r) { load(s, r, "sm"); }},
	};
	for (const Row &row : rows)
		for (Records r : {Records::none, Records::host, Records::trace})
			benchmark::RegisterBenchmark((row.name + "/" + bench::records_name(r)).c_str(),
						     [run = row.run, r](benchmark::State &s) { run(s, r); })
			    ->UseRealTime()
			    ->Unit(benchmark::kMicrosecond)
			    ->ComputeStatistics("min", [](const std::vector<double> &v) {
				    return *std::min_element(v.begin(), v.end());
			    });
}

// The usual table, and after it one line per operation with its three
// settings side by side.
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
			// Virtual time is the same in every run: the speed-up of the
			// fastest run is that of its wall time.
			double wall_us = run.GetAdjustedRealTime();
			double virtual_ms = counter(run, "virtual_ms");
			f = {wall_us, virtual_ms * 1e3 / wall_us, virtual_ms, fastest};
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
			auto &modes = rows_[op];
			auto cell = [&](const char *mode, bool speed) {
				auto it = modes.find(mode);
				char s[32] = "-";
				if (it != modes.end())
					std::snprintf(s, sizeof s, speed ? "%.0f" : "%.1f",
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
	}

	int errors = 0;

private:
	struct Figure {
		double wall_us = 0, speedup = 0, virtual_ms = 0;
		bool from_fastest = false;
	};
	static double counter(const Run &run, const char *name)
	{
		auto it = run.counters.find(name);
		return it == run.counters.end() ? 0 : it->second.value;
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
