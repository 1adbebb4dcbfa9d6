// SPDX-License-Identifier: MIT OR GPL-2.0
#include "shell.h"

#include "interrupt.h"
#include "output.h"
#include "script.h"

#if GLENT_LINE_EDITING
#include <histedit.h>
#endif

#include <cstdio>
#include <iostream>
#include <optional>
#include <unistd.h>

namespace glentctl {

namespace {

constexpr const char *prompt_text = "glentctl> ";

// Standard input a line at a time: on a terminal with the prompt (and with
// libedit's line editing and history), elsewhere as it comes.
class LineReader {
public:
	explicit LineReader(bool terminal) : terminal_(terminal)
	{
#if GLENT_LINE_EDITING
		if (!terminal_)
			return;
		el_ = el_init("glentctl", stdin, stdout, stderr);
		history_ = history_init();
		HistEvent event;
		history(history_, &event, H_SETSIZE, 1000);
		el_set(el_, EL_EDITOR, "emacs");
		el_set(
			el_, EL_PROMPT, +[](EditLine *) { return const_cast<char *>(prompt_text); });
		el_set(el_, EL_HIST, history, history_);
#endif
	}
	~LineReader()
	{
#if GLENT_LINE_EDITING
		if (el_)
			el_end(el_);
		if (history_)
			history_end(history_);
#endif
	}
	LineReader(const LineReader &) = delete;
	LineReader &operator=(const LineReader &) = delete;

	// The next line, without its newline; nothing at the end of the input.
	// A line given up for Ctrl-C comes back empty.
	std::optional<std::string> next()
	{
#if GLENT_LINE_EDITING
		if (el_) {
			int count = 0;
			const char *got = el_gets(el_, &count);
			if (!got || count <= 0)
				return interrupt::requested() ? std::optional<std::string>("") : std::nullopt;
			std::string line(got, static_cast<std::size_t>(count));
			if (!line.empty() && line.back() == '\n')
				line.pop_back();
			if (line.find_first_not_of(" \t") != std::string::npos) {
				HistEvent event;
				history(history_, &event, H_ENTER, line.c_str());
			}
			return line;
		}
#endif
		if (terminal_) {
			std::cout << prompt_text;
			flush(std::cout);
		}
		std::string line;
		if (std::getline(std::cin, line))
			return line;
		if (!interrupt::requested())
			return std::nullopt;
		std::cin.clear();
		std::clearerr(stdin);
		return "";
	}

private:
	bool terminal_;
#if GLENT_LINE_EDITING
	EditLine *el_ = nullptr;
	History *history_ = nullptr;
#endif
};

std::string trimmed(const std::string &s)
{
	const std::size_t begin = s.find_first_not_of(" \t\r");
	return begin == std::string::npos ? "" : s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

} // namespace

int run_shell(const Options &o, Session &session)
{
	const bool terminal = isatty(STDIN_FILENO) == 1;
	if (terminal && !o.json && !o.raw) {
		std::cout << "glentctl: one command a line, in a script's words (=> says what it must give); "
			     "Ctrl-D or quit ends\n";
		flush(std::cout);
	}
	int status = session.open();
	LineReader reader(terminal);
	for (unsigned number = 1;; ++number) {
		std::optional<std::string> line = reader.next();
		if (!line)
			break;
		if (interrupt::requested()) {
			// Ctrl-C at the prompt drops the line, as a shell's does.
			interrupt::catch_next();
			std::cout << '\n';
			flush(std::cout);
			continue;
		}
		const std::string text = trimmed(*line);
		if (text == "quit" || text == "exit")
			break;
		const std::string where = "line " + std::to_string(number);
		std::vector<TypedStep> typed;
		std::vector<Answer> answers;
		std::optional<std::string> err = script_line(text, where, typed, answers);
		if (err)
			err = where + ": " + *err;
		else if (!answers.empty())
			err = where + ": answer: a script's line (--file), where every answer is checked before "
				      "anything runs";
		std::vector<Step> steps;
		if (!err)
			err = checked_steps(typed, steps);
		if (err) {
			std::cerr << "glentctl: " << *err << '\n';
			status = status == exit_ok ? exit_usage : status;
			continue;
		}
		// A line that Ctrl-C cut short is no failure of the session's.
		const int s = session.run_line(steps);
		if (status == exit_ok && s != exit_interrupted)
			status = s;
		interrupt::catch_next();
	}
	session.close();
	return status;
}

} // namespace glentctl
