// SPDX-License-Identifier: MIT OR GPL-2.0
// Worst-case stack depth of the module's entry points.
//
// Reads the call-graph files that GCC writes with -fcallgraph-info=su (one
// per object: each function's frame size and its calls), walks every path
// from each entry point the kernel calls, and prints a table.  Kernel stacks
// on 32-bit x86 can be 4 KiB; the module keeps each entry point under a
// budget.  Calls into the host kernel's services end a path: their depth
// belongs to the kernel and is listed apart.
//
//   glent-stack-depth [--budget BYTES] FILE.ci...
// Exit status: 0 within budget, 1 over budget, unbounded or recursive, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Function {
	std::string name;    // as the source writes it
	long frame = -1;     // bytes; -1 when the graph has no body for it
	bool bounded = true; // false for dynamic, unbounded frames
	std::vector<std::string> calls;
};

using Graph = std::map<std::string, Function>;

// "int glent::device_open(glent_inode*, glent_file*)\n..." -> "glent::device_open"
std::string short_name(const std::string &label)
{
	std::string first = label.substr(0, label.find("\\n"));
	std::size_t paren = first.find('(');
	std::string head = first.substr(0, paren);
	std::size_t space = head.rfind(' ');
	return space == std::string::npos ? head : head.substr(space + 1);
}

void read_graph(const std::string &path, Graph &graph)
{
	std::ifstream in(path);
	if (!in) {
		std::fprintf(stderr, "cannot read %s\n", path.c_str());
		std::exit(2);
	}
	static const std::regex node(R"re(node: \{ title: "([^"]+)" label: "((?:[^"\\]|\\.)*)\")re");
	static const std::regex edge(R"re(edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)\")re");
	static const std::regex frame(R"re(\\n(\d+) bytes \(([a-z,]+)\))re");
	std::string line;
	while (std::getline(in, line)) {
		std::smatch m;
		if (std::regex_search(line, m, node)) {
			Function &f = graph[m[1]];
			std::string label = m[2];
			if (f.name.empty())
				f.name = short_name(label);
			std::smatch s;
			if (std::regex_search(label, s, frame)) {
				f.frame = std::stol(s[1]);
				f.bounded = s[2] == "static" || s[2] == "dynamic,bounded";
			}
		} else if (std::regex_search(line, m, edge)) {
			graph[m[1]].calls.push_back(m[2]);
		}
	}
}

struct Depth {
	long bytes = 0;
	std::vector<std::string> path;
	bool bounded = true;
	bool recursive = false;
};

Depth deepest(const Graph &graph, const std::string &fn, std::set<std::string> &on_path,
	      std::set<std::string> &services)
{
	Depth d;
	auto it = graph.find(fn);
	if (it == graph.end() || it->second.frame < 0) {
		services.insert(fn);
		return d; // the host's: not the module's stack
	}
	if (on_path.count(fn)) {
		d.recursive = true;
		return d;
	}
	const Function &f = it->second;
	on_path.insert(fn);
	long worst = 0;
	std::vector<std::string> worst_path;
	for (const std::string &callee : f.calls) {
		Depth c = deepest(graph, callee, on_path, services);
		d.recursive |= c.recursive;
		d.bounded &= c.bounded;
		if (c.bytes > worst) {
			worst = c.bytes;
			worst_path = c.path;
		}
	}
	on_path.erase(fn);
	d.bytes = f.frame + worst;
	d.bounded &= f.bounded;
	d.path.push_back(f.name);
	d.path.insert(d.path.end(), worst_path.begin(), worst_path.end());
	return d;
}

} // namespace

int main(int argc, char **argv)
{
	long budget = 512;
	std::vector<std::string> files;
	for (int i = 1; i < argc; ++i) {
		std::string a = argv[i];
		if (a == "--budget" && i + 1 < argc)
			budget = std::atol(argv[++i]);
		else if (!a.empty() && a[0] == '-') {
			std::fprintf(stderr, "usage: %s [--budget BYTES] FILE.ci...\n", argv[0]);
			return 2;
		} else
			files.push_back(a);
	}
	if (files.empty()) {
		std::fprintf(stderr, "usage: %s [--budget BYTES] FILE.ci...\n", argv[0]);
		return 2;
	}
	Graph graph;
	for (const std::string &f : files)
		read_graph(f, graph);

	static const char *const entries[] = {"init_module",    "cleanup_module", "device_open",
					      "device_release", "device_read",    "device_write"};
	int status = 0;
	std::set<std::string> services;
	std::printf("%-16s %8s  %s\n", "entry point", "bytes", "deepest path (frame sizes in bytes)");
	for (const char *entry : entries) {
		std::set<std::string> on_path;
		if (!graph.count(entry)) {
			std::printf("%-16s %8s  (not found)\n", entry, "-");
			status = 1;
			continue;
		}
		Depth d = deepest(graph, entry, on_path, services);
		std::ostringstream path;
		for (std::size_t i = 0; i < d.path.size(); ++i) {
			std::string name = d.path[i];
			for (const auto &[title, f] : graph)
				if (f.name == name && f.frame >= 0) {
					path << (i ? " > " : "") << name << " " << f.frame;
					break;
				}
		}
		const char *verdict = "";
		if (d.recursive || !d.bounded) {
			verdict = d.recursive ? "  RECURSIVE" : "  UNBOUNDED";
			status = 1;
		} else if (d.bytes > budget) {
			verdict = "  OVER BUDGET";
			status = 1;
		}
		std::printf("%-16s %8ld  %s%s\n", entry, d.bytes, path.str().c_str(), verdict);
	}
	std::printf("budget %ld bytes per entry point; the kernel's own services, not counted:", budget);
	for (const std::string &s : services)
		std::printf(" %s", s.c_str());
	std::printf("\n");
	return status;
}
