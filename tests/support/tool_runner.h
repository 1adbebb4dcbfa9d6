// SPDX-License-Identifier: MIT OR GPL-2.0
// A tool run as a user runs it, as a process: its exit status and what it
// printed, or its output sent where a test wants it; a scratch directory
// for the files it writes.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
	int status = -1;
	std::string out, err;
};

// Where a run's standard output and error go (a file, a terminal) instead of
// into Outcome, what it reads, and what the child does before it becomes
// glentctl.  Standard input is /dev/null unless told: never the terminal
// the tests were started from.
struct How {
	int stdout_fd = -1;
	int stderr_fd = -1;
	std::function<void()> before_exec;
	std::string program;              // the tool's path
	std::optional<std::string> input; // its standard input, through a pipe
	int stdin_fd = -1;                // or this file
	std::string interrupt_when;       // SIGINT once standard output holds this
};

// Runs the program How names with args, as How says.
inline Outcome run_tool(const std::vector<std::string> &args, const How &how)
{
	int out[2], err[2], in[2] = {-1, -1};
	if (pipe(out) != 0 || pipe(err) != 0 || (how.input && pipe(in) != 0))
		ADD_FAILURE() << "pipe: " << std::strerror(errno);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(how.stdout_fd >= 0 ? how.stdout_fd : out[1], STDOUT_FILENO);
		dup2(how.stderr_fd >= 0 ? how.stderr_fd : err[1], STDERR_FILENO);
		const int input = how.input ? in[0] : how.stdin_fd >= 0 ? how.stdin_fd : open("/dev/null", O_RDONLY);
		dup2(input, STDIN_FILENO);
		if (how.input)
			close(in[1]);
		close(out[0]);
		close(err[0]);
		if (how.before_exec)
			how.before_exec();
		std::vector<char *> argv{const_cast<char *>(how.program.c_str())};
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(how.program.c_str(), argv.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	if (how.input) {
		close(in[0]);
		for (std::size_t done = 0; done < how.input->size();) {
			const ssize_t n = write(in[1], how.input->data() + done, how.input->size() - done);
			if (n <= 0)
				break;
			done += static_cast<std::size_t>(n);
		}
		close(in[1]);
	}
	bool interrupted = how.interrupt_when.empty();
	Outcome r;
	pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	std::string *into[2] = {&r.out, &r.err};
	int open_fds = 2;
	while (open_fds > 0) {
		if (poll(fds, 2, -1) < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; ++i) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				into[i]->append(buf, static_cast<std::size_t>(n));
				if (!interrupted && r.out.find(how.interrupt_when) != std::string::npos) {
					kill(pid, SIGINT);
					interrupted = true;
				}
			} else {
				close(fds[i].fd);
				fds[i].fd = -1;
				--open_fds;
			}
		}
	}
	int wstatus = 0;
	waitpid(pid, &wstatus, 0);
	r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
	return r;
}

inline std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	return lines;
}

// Every byte of a file ("" when it cannot be read).
inline std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bytes as one argument of hex digits: "01a5".
inline std::string hex_args(const Bytes &b)
{
	std::string s;
	char two[3];
	for (std::uint8_t v : b) {
		std::snprintf(two, sizeof two, "%02x", v);
		s += two;
	}
	return s;
}

// A scratch directory, removed afterwards.
class Scratch {
public:
	Scratch()
	{
		std::string tmpl = (std::filesystem::temp_directory_path() / "glentctl-test-XXXXXX").string();
		if (!mkdtemp(tmpl.data()))
			ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
		dir_ = tmpl;
	}
	~Scratch() { std::filesystem::remove_all(dir_); }
	std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
	std::string dir_;
};

// What a shell command prints on its standard output.
inline std::string command_output(const std::string &cmd)
{
	std::string out;
	std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
	if (!p)
		return out;
	char buf[4096];
	while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get()))
		out.append(buf, n);
	return out;
}

} // namespace testing_support
