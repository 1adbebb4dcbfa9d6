// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The kernel test's "files" group in the guest: the scenario files of the
 * initramfs (SCENARIO_DIR/BOARD/NAME.scenario, the files of tests/scenarios
 * for the guest's boards, in the order of SCENARIO_DIR/list), each run by
 * the static real-device glentctl against glent.ko loaded on that board, the
 * UART board's controller being the host's controller peer, the I2C board's
 * the board server's model.  A boot runs the files of the boards it has
 * (glent_boards= on the kernel command line, e.g. "none,pelna" or "sm").  glentctl
 * compares each line's result, errno and bytes with what the file expects;
 * one result line per file ("glent-test: PASS|FAIL file-BOARD-NAME: ...").
 *
 *   glent-files MODULE_DIR SCENARIO_DIR
 *
 * Before a file on the UART board it tells the peer which file comes, so
 * that the peer answers that file's commands as the file says: the command
 * f0 5c N, N the file's line in the list from 0 (scenario_peer.h), answered
 * with the echo frame.
 *
 * Before a file on the I2C board, or on the UART board served (glent_boards
 * has pelna-served: its files are named file-pelna-served-NAME), it gives
 * the board server the file's answer lines (BOARD/NAME.answers beside the
 * file: glentctl's own reading of the file, "COMMAND with ANSWER" a line)
 * through the server's test register; after a file on the served UART board
 * it asks the controller model how the reset and direction lines went.
 * After the files, in the boot whose UART board is the peer's, a few runs of glentctl itself against the real module,
 * one result line each: its device check (glentctl-device-check), --count on one open device (glentctl-repeat),
 * --timeout (glentctl-timeout), the module's kernel lines read from /dev/kmsg (glentctl-kernel-log) and
 * each of its exit statuses from its cause (glentctl-exit-status).
 *
 * While glentctl runs, the receive FIFO's trigger level is held at 14 bytes,
 * as the pelna group does after its open (see there): every open's UART
 * set-up sets it to 1 again, and qemu then passes the controller's bytes one
 * at a time.  The trigger level only paces qemu's buffering and interrupts;
 * FIFO enable stays set, so nothing received is lost.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "board_register.h"
#include "guest_modules.h"

#define GLENTCTL "/bin/glentctl"
#define COM2_FCR 0x2FA
#define FCR_FIFO_TRIGGER_14 0xC1

static const char *module_dir;
static int fifo_port; /* ioperm on the FCR was granted */

static double now_s(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int load(const char *file, const char *params) { return load_module_file(module_dir, file, params); }

static void unload_all(void)
{
	unload_module("glent");
	unload_module("board_flags");
}

/* The board flags' module and glent.ko, loaded afresh; 0 or the errno. */
static int load_board(const char *flags)
{
	int err;

	unload_all();
	if ((err = load("board_flags.ko", flags)) == 0)
		err = load("glent.ko", "");
	return err;
}

/* The board flags of a scenario directory; NULL for a board the guest lacks. */
static const char *flags_of(const char *board)
{
	if (strcmp(board, "pelna") == 0)
		return "platform_is_pelna=1";
	if (strcmp(board, "none") == 0)
		return "";
	if (strcmp(board, "sm") == 0)
		return "platform_is_sm=1";
	return NULL;
}

/* Whether this boot has the board: glent_boards lists them. */
static int boot_has(const char *board)
{
	const char *list = getenv("glent_boards");
	size_t len = strlen(board);

	for (const char *p = list ? list : "none,pelna"; (p = strstr(p, board)); p += len)
		if ((p == list || p[-1] == ',') && (p[len] == ',' || p[len] == 0))
			return 1;
	return 0;
}

/* Tells the board server what the controller behind bridge answers in file
 * path: its .answers file beside it; 0, or -1 with the reason in why.  The
 * I2C controller is told the lines with an answer, and answers the rest as
 * it does by itself; the UART board's is told every command, so that it
 * takes each as complete by its length, whatever the pauses between its
 * bytes in real time. */
static int give_answers(unsigned bridge, const char *path, char *why, size_t size)
{
	char answers[1100], line[1200], cmd[1300];
	size_t len = strlen(path) - strlen(".scenario");
	FILE *f;
	int rc = 0;

	snprintf(answers, sizeof(answers), "%.*s.answers", (int)len, path);
	if ((bridge == BRIDGE_PELNA && (board_command(bridge, "clear", why, size) != 0 ||
					board_command(bridge, BOARD_SCRIPTED_GAP, why, size) != 0)) ||
	    board_command(bridge, "answers clear", why, size) != 0) {
		snprintf(why, size, "the board server's test register did not take \"answers clear\"");
		return -1;
	}
	f = fopen(answers, "r");
	if (!f) {
		snprintf(why, size, "%.300s: %s", answers, strerror(errno));
		return -1;
	}
	while (rc == 0 && fgets(line, sizeof(line), f)) {
		line[strcspn(line, "\n")] = 0;
		if (bridge == BRIDGE_SM && !strstr(line, " with "))
			continue;
		snprintf(cmd, sizeof(cmd), "answer %s", line);
		if (board_command(bridge, cmd, why, size) != 0)
			rc = -1;
	}
	fclose(f);
	return rc;
}

/* Lines of a file that say what their command must give. */
static int checked_lines(const char *path)
{
	char line[8192];
	int n = 0;
	FILE *f = fopen(path, "r");

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f)) {
		char *hash = strchr(line, '#');

		if (hash)
			*hash = 0;
		if (strstr(line, "=>"))
			n++;
	}
	fclose(f);
	return n;
}

/* What a run printed: both streams whole (up to their buffers), and its exit
 * status, or -1. */
struct run {
	char out[65536];
	char err[4096];
	int status;
};

/* capture(), its standard output into out_fd instead when that is not -1,
 * and SIGINT sent once the output holds interrupt_when (when not NULL). */
static void capture_as(char *const argv[], struct run *r, int uart, int out_fd, const char *interrupt_when)
{
	int out[2], err[2], status, interrupted = !interrupt_when;
	size_t got[2] = {0, 0};
	pid_t pid;

	r->out[0] = r->err[0] = 0;
	r->status = -1;
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		return;
	pid = fork();
	if (pid == 0) {
		dup2(out_fd >= 0 ? out_fd : out[1], STDOUT_FILENO);
		dup2(err[1], STDERR_FILENO);
		execv(argv[0], argv);
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	if (pid < 0) {
		close(out[0]);
		close(err[0]);
		return;
	}
	for (int open_fds = 2; open_fds > 0;) {
		struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
		char *into[2] = {r->out, r->err};
		size_t size[2] = {sizeof(r->out), sizeof(r->err)};

		if (uart && fifo_port)
			outb(FCR_FIFO_TRIGGER_14, COM2_FCR);
		if (poll(p, 2, 1) < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			char scratch[512];
			ssize_t n;

			if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
				continue;
			if (got[i] + 1 < size[i])
				n = read(p[i].fd, into[i] + got[i], size[i] - 1 - got[i]);
			else
				n = read(p[i].fd, scratch, sizeof(scratch));
			if (n > 0 && got[i] + 1 < size[i])
				got[i] += (size_t)n;
			r->out[got[0]] = 0;
			if (!interrupted && strstr(r->out, interrupt_when)) {
				kill(pid, SIGINT);
				interrupted = 1;
			}
			if (n <= 0) {
				close(p[i].fd);
				(i ? err : out)[0] = -1;
				open_fds--;
			}
		}
	}
	r->out[got[0]] = 0;
	r->err[got[1]] = 0;
	if (waitpid(pid, &status, 0) == pid)
		r->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static void capture(char *const argv[], struct run *r, int uart) { capture_as(argv, r, uart, -1, NULL); }

/* glentctl --device /dev/glent --file PATH; its exit status, or -1.  Its
 * first line of standard error goes to why. */
static int run_glentctl(const char *path, char *why, size_t size, int uart)
{
	char *const argv[] = {GLENTCTL, "--device", "/dev/glent", "--file", (char *)path, NULL};
	static struct run r;

	capture(argv, &r, uart);
	snprintf(why, size, "%.*s", (int)strcspn(r.err, "\n"), r.err);
	return r.status;
}

/* The UART controller model's checks of its lines over a file: every
 * reset pulse held 100 ms at least, 1200 ms at least from the last release
 * to the module's next character, no byte the module began while the
 * direction line said receive.  0 with a note in text, or -1 with what is
 * wrong there. */
static int lines_checked(char *text, size_t size)
{
	char r[1024];
	double resets, held, quiet, against;

	if (board_command(BRIDGE_PELNA, "report", r, sizeof(r)) != 0) {
		snprintf(text, size, "the board server gave no report");
		return -1;
	}
	resets = report_value(r, "resets");
	held = report_value(r, "held_min_ms");
	quiet = report_value(r, "quiet_ms");
	against = report_value(r, "direction_by_module");
	if (resets < 1 || held < 100 || (quiet >= 0 && quiet < 1200) || against != 0) {
		snprintf(text, size, "the controller model found: %.400s", r);
		return -1;
	}
	snprintf(
		text, size,
		"; %.0f reset pulses, each held %.1f ms at least, %.1f ms to the module's first byte after the last; no byte against the direction line",
		resets, held, quiet);
	return 0;
}

/* Tells the peer that file n comes: a script of one line for glentctl. */
static int announce(unsigned n, char *why, size_t size)
{
	static const char *const path = "/tmp/announce.scenario";
	unsigned sum = 0x80 + 0x01 + 0x03 + 0xF0 + 0x5C + n;
	FILE *f;

	mkdir("/tmp", 0755);
	f = fopen(path, "w");
	if (!f) {
		snprintf(why, size, "%s: %s", path, strerror(errno));
		return -1;
	}
	fprintf(f, "send f0 5c %02x => 7 80 01 03 f0 5c %02x %02x\n", n, n, sum & 0xFF);
	fclose(f);
	return run_glentctl(path, why, size, 1);
}

/* One file, BOARD/NAME.scenario, the list's line n. */
static void run_file(const char *scenario_dir, const char *entry, unsigned n)
{
	char path[1024], name[256], why[512], board[64];
	const char *file = strchr(entry, '/');
	const char *flags;
	size_t len;
	double start;
	int err, rc, uart, served;

	if (!file || (size_t)(file - entry) >= sizeof(board) || strlen(file) < strlen("/.scenario")) {
		printf("glent-test: FAIL files: %s is no BOARD/NAME.scenario\n", entry);
		return;
	}
	snprintf(board, sizeof(board), "%.*s", (int)(file - entry), entry);
	file++;
	len = strlen(file) - strlen(".scenario");
	flags = flags_of(board);
	snprintf(path, sizeof(path), "%s/%s", scenario_dir, entry);
	uart = strcmp(board, "pelna") == 0;
	served = uart && boot_has("pelna-served");
	snprintf(name, sizeof(name), "file-%s%s-%.*s", board, served ? "-served" : "", (int)len, file);
	if (!flags) {
		printf("glent-test: FAIL %s: the guest has no board %s\n", name, board);
		return;
	}
	if (!boot_has(board) && !served)
		return; /* another boot of this kernel runs it */
	if ((strcmp(board, "sm") == 0 || served) &&
	    give_answers(served ? BRIDGE_PELNA : BRIDGE_SM, path, why, sizeof(why)) != 0) {
		printf("glent-test: FAIL %s: %s\n", name, why);
		return;
	}
	/* The announcement on a load of its own: the file begins with the
	 * module as a load leaves it, nothing stored. */
	if (uart && !served) {
		if ((err = load_board(flags)) != 0) {
			printf("glent-test: FAIL %s: loading the modules with \"%s\": %s\n", name, flags,
			       strerror(err));
			unload_all();
			return;
		}
		rc = announce(n, why, sizeof(why));
		if (rc != 0) {
			printf("glent-test: FAIL %s: the controller peer did not take the file's announcement "
			       "(f0 5c %02x): glentctl exited with %d: %s\n",
			       name, n, rc, why);
			unload_all();
			return;
		}
	}
	start = now_s();
	if ((err = load_board(flags)) != 0) {
		printf("glent-test: FAIL %s: loading the modules with \"%s\": %s\n", name, flags, strerror(err));
		unload_all();
		return;
	}
	rc = run_glentctl(path, why, sizeof(why), uart);
	if (rc == 0 && served && lines_checked(why, sizeof(why)) != 0)
		printf("glent-test: FAIL %s: all lines as the file expects, but %s\n", name, why);
	else if (rc == 0)
		printf("glent-test: PASS %s: glentctl --device: all %d lines as the file expects%s (%.1f s with the load)\n",
		       name, checked_lines(path), served ? why : "", now_s() - start);
	else
		printf("glent-test: FAIL %s: glentctl exited with %d: %s\n", name, rc, why);
	fflush(stdout);
	unload_all();
}

/* ---- glentctl itself against the real module --------------------------------- */

/* The line of the list that names entry ("pelna/answered.scenario"), or -1. */
static int file_number(const char *scenario_dir, const char *entry)
{
	char list[512], line[256];
	int n = 0, found = -1;
	FILE *f;

	snprintf(list, sizeof(list), "%s/list", scenario_dir);
	f = fopen(list, "r");
	if (!f)
		return -1;
	while (found < 0 && fgets(line, sizeof(line), f)) {
		line[strcspn(line, "\n")] = 0;
		if (!line[0])
			continue;
		if (strcmp(line, entry) == 0)
			found = n;
		n++;
	}
	fclose(f);
	return found;
}

/* The number after "key": in a JSON line, or -1. */
static double json_number(const char *line, const char *key)
{
	const char *at = strstr(line, key);

	return at ? strtod(at + strlen(key), NULL) : -1;
}

static void result(int ok, const char *name, const char *text)
{
	printf("glent-test: %s %s: %s\n", ok ? "PASS" : "FAIL", name, text);
	fflush(stdout);
}

static void first_line(char *s) { s[strcspn(s, "\n")] = 0; }

/* The UART board loaded afresh, the peer told that file entry comes, and
 * loaded afresh again: the module as a load leaves it, the peer answering
 * the file's commands.  0, or -1 with the run name failed for the reason. */
static int pelna_for(const char *scenario_dir, const char *entry, const char *name)
{
	int n = file_number(scenario_dir, entry), err, rc;
	char why[512];

	if (n < 0) {
		snprintf(why, sizeof(why), "%s is not in the list", entry);
		goto fail;
	}
	if ((err = load_board("platform_is_pelna=1")) != 0) {
		snprintf(why, sizeof(why), "loading the modules: %s", strerror(err));
		goto fail;
	}
	rc = announce((unsigned)n, why, sizeof(why));
	if (rc != 0) {
		snprintf(why + strlen(why), sizeof(why) - strlen(why), " (the announcement of %.60s: exit %d)", entry,
			 rc);
		goto fail;
	}
	if ((err = load_board("platform_is_pelna=1")) != 0) {
		snprintf(why, sizeof(why), "loading the modules: %s", strerror(err));
		goto fail;
	}
	return 0;
fail:
	result(0, name, why);
	unload_all();
	return -1;
}

/* glent's own node passes the device check without a word; a regular file
 * is refused and left as it was, and --force writes to it. */
static void device_check(void)
{
	static const char *const file = "/tmp/not-the-device";
	char *const own[] = {GLENTCTL, "--device", "/dev/glent", "read", NULL};
	char *const refused[] = {GLENTCTL, "--device", (char *)file, "write", "01", "a5", NULL};
	char *const forced[] = {GLENTCTL, "--force", "--device", (char *)file, "write", "01", "a5", NULL};
	static struct run r;
	char text[512];
	struct stat st;
	int err, fd;

	if ((err = load_board("")) != 0) {
		snprintf(text, sizeof(text), "loading the modules: %s", strerror(err));
		result(0, "glentctl-device-check", text);
		return;
	}
	capture(own, &r, 0);
	if (r.status != 0 || strstr(r.err, "warning")) {
		first_line(r.err);
		snprintf(text, sizeof(text), "glentctl --device /dev/glent read: exit %d: %.300s", r.status, r.err);
		goto fail;
	}
	mkdir("/tmp", 0755);
	fd = open(file, O_CREAT | O_TRUNC | O_WRONLY, 0644);
	if (fd >= 0)
		close(fd);
	capture(refused, &r, 0);
	if (r.status != 3 || !strstr(r.err, "is a regular file, not a character device") || stat(file, &st) != 0 ||
	    st.st_size != 0) {
		first_line(r.err);
		snprintf(text, sizeof(text), "a regular file: exit %d, %ld bytes in it: %.300s", r.status,
			 stat(file, &st) == 0 ? (long)st.st_size : -1L, r.err);
		goto fail;
	}
	capture(forced, &r, 0);
	if (r.status != 0 || stat(file, &st) != 0 || st.st_size != 2) {
		first_line(r.err);
		snprintf(text, sizeof(text), "a regular file with --force: exit %d: %.300s", r.status, r.err);
		goto fail;
	}
	result(1, "glentctl-device-check",
	       "/dev/glent (misc 10:3) taken without a word; a regular file refused (exit 3) and left empty, written with --force");
	unlink(file);
	unload_all();
	return;
fail:
	result(0, "glentctl-device-check", text);
	unlink(file);
	unload_all();
}

/* --count on one open device: the first write waits for the open's reset
 * (1.3 s), the first writes of the later rounds do not. */
static void repeat(const char *scenario_dir)
{
	static const char *const entry = "pelna/answered.scenario";
	char path[1024], text[512];
	char *const argv[] = {GLENTCTL, "--json", "--count", "3", "--file", path, NULL};
	static struct run r;
	double first[4] = {-1, -1, -1, -1};
	int writes = 0;

	snprintf(path, sizeof(path), "%s/%s", scenario_dir, entry);
	if (pelna_for(scenario_dir, entry, "glentctl-repeat") != 0)
		return;
	capture(argv, &r, 1);
	for (char *line = strtok(r.out, "\n"); line; line = strtok(NULL, "\n")) {
		int round = (int)json_number(line, "\"round\":");

		if (!strstr(line, "\"op\":\"write\""))
			continue;
		writes++;
		if (round >= 1 && round <= 3 && first[round] < 0)
			first[round] = json_number(line, "\"ms\":");
	}
	if (r.status != 0 || writes != 12 || first[1] < 1300 || first[2] < 0 || first[2] >= 1000 || first[3] < 0 ||
	    first[3] >= 1000) {
		first_line(r.err);
		snprintf(text, sizeof(text), "exit %d, %d writes, the rounds' first writes %.1f, %.1f, %.1f ms: %.300s",
			 r.status, writes, first[1], first[2], first[3], r.err);
		result(0, "glentctl-repeat", text);
	} else {
		snprintf(
			text, sizeof(text),
			"--count 3 --file %.60s on one open device: 12 writes as the file expects; the rounds' first writes %.1f ms (the open's reset), %.1f and %.1f ms",
			entry, first[1], first[2], first[3]);
		result(1, "glentctl-repeat", text);
	}
	unload_all();
}

/* --timeout: the first call after an open waits for the controller's
 * reset where a signal ends it (for the module's lock), so it is
 * interrupted at the limit; once the reset is over (3 s after the open), a
 * write's exchange, whose waits take no signal and sleep 20 ms, runs past
 * --timeout 0.015 to its end and fails as late; a read of a FIFO nobody
 * writes is interrupted. */
static void timeout(const char *scenario_dir)
{
	static const char *const entry = "pelna/stored-frame.scenario", *const fifo = "/tmp/blocks";
	char *const rounds[] = {GLENTCTL, "--count", "2",    "--interval", "3000", "--timeout",
				"0.015",  "-k",      "send", "01",         "a5",   NULL};
	char *const blocked[] = {GLENTCTL, "--force", "--device", (char *)fifo, "--timeout", "0.3", "read", NULL};
	static struct run r;
	char text[768];
	const char *cut, *late;
	double start;

	if (pelna_for(scenario_dir, entry, "glentctl-timeout") != 0)
		return;
	capture(rounds, &r, 1);
	unload_all();
	cut = strstr(r.err, "write timed out: no result, and the call was interrupted after ");
	late = strstr(r.err, "write took ");
	if (r.status != 6 || !cut || !late || !strstr(late, "longer than --timeout 0.015 s") ||
	    !strstr(r.out, "write 01 a5: ok, command taken (returned 0)")) {
		first_line(r.err);
		snprintf(text, sizeof(text),
			 "send 01 a5 twice after an open, 3 s apart, --timeout 0.015: exit %d: %.300s", r.status,
			 r.err);
		result(0, "glentctl-timeout", text);
		return;
	}
	snprintf(text, sizeof(text),
		 "--timeout 0.015: the first write, waiting for the open's reset, interrupted after %.3f ms; one 3 s "
		 "later ran to its end, %.3f ms, and failed as late",
		 strtod(cut + strlen("write timed out: no result, and the call was interrupted after "), NULL),
		 strtod(late + strlen("write took "), NULL));
	unlink(fifo);
	if (mkfifo(fifo, 0600) != 0) {
		snprintf(text, sizeof(text), "mkfifo %s: %s", fifo, strerror(errno));
		result(0, "glentctl-timeout", text);
		return;
	}
	start = now_s();
	capture(blocked, &r, 0);
	unlink(fifo);
	if (r.status != 6 || !strstr(r.err, "read timed out")) {
		first_line(r.err);
		snprintf(text, sizeof(text), "a read of a FIFO, --timeout 0.3: exit %d: %.300s", r.status, r.err);
		result(0, "glentctl-timeout", text);
		return;
	}
	snprintf(text + strlen(text), sizeof(text) - strlen(text),
		 " (exit 6); a read of a FIFO interrupted, exit 6 after %.2f s", now_s() - start);
	result(1, "glentctl-timeout", text);
}

/* The module's lines in glentctl's output, from /dev/kmsg: a frame shorter
 * than its length byte says makes the module log each byte it waited for in
 * vain and fail the write; --quiet-log leaves them out. */
static void kernel_log(const char *scenario_dir)
{
	static const char *const entry = "pelna/short-frame.scenario";
	char path[1024], text[512];
	char *const json[] = {GLENTCTL, "--json", "--file", path, NULL};
	char *const plain[] = {GLENTCTL, "--file", path, NULL};
	char *const quiet[] = {GLENTCTL, "--quiet-log", "--file", path, NULL};
	static struct run r;
	int waited = 0;

	snprintf(path, sizeof(path), "%s/%s", scenario_dir, entry);
	if (pelna_for(scenario_dir, entry, "glentctl-kernel-log") != 0)
		return;
	capture(json, &r, 1);
	for (const char *at = r.out; (at = strstr(at, "\"level\":4,\"text\":\"Didn't receive any data from UART1"));
	     at++)
		waited++;
	if (r.status != 0 || waited == 0 || !strstr(r.out, "{\"ms\":") ||
	    !strstr(r.out, "\"level\":2,\"text\":\"Glent Write Failed\\n\",\"raw\":\"<2>Glent Write Failed\\n\"")) {
		first_line(r.err);
		snprintf(text, sizeof(text), "--json: exit %d, %d lines of a byte waited for; %.300s", r.status, waited,
			 r.err);
		goto fail;
	}
	capture(plain, &r, 1);
	if (r.status != 0 || !strstr(r.out, "<2>Glent Write Failed   (crit)")) {
		snprintf(text, sizeof(text), "text: exit %d, no \"<2>Glent Write Failed   (crit)\" line", r.status);
		goto fail;
	}
	capture(quiet, &r, 1);
	if (r.status != 0 || strstr(r.out, "kernel ")) {
		snprintf(text, sizeof(text), "--quiet-log: exit %d, kernel lines %s", r.status,
			 strstr(r.out, "kernel ") ? "shown" : "left out");
		goto fail;
	}
	snprintf(
		text, sizeof(text),
		"the failed write of %.60s came with its lines from /dev/kmsg: %d at level 4 for the bytes waited for, then <2>Glent Write Failed; in text as (crit); none with --quiet-log",
		entry, waited);
	result(1, "glentctl-kernel-log", text);
	unload_all();
	return;
fail:
	result(0, "glentctl-kernel-log", text);
	unload_all();
}

/* One run of glentctl's table of exit statuses against the real module. */
struct exit_case {
	int status;
	const char *what; /* as the result line says it */
	const char *says; /* in its standard error, or NULL */
	char *argv[12];   /* after GLENTCTL */
	int to_full;      /* standard output into /dev/full */
	const char *interrupt_when;
};

static int exit_cases(const struct exit_case *cases, size_t n, char *text, size_t size)
{
	static struct run r;
	size_t used = strlen(text);

	for (size_t i = 0; i < n; i++) {
		const struct exit_case *c = &cases[i];
		char *argv[13] = {GLENTCTL};
		int full = c->to_full ? open("/dev/full", O_WRONLY) : -1;

		for (size_t k = 0; c->argv[k]; k++)
			argv[k + 1] = c->argv[k];
		if (c->to_full && full < 0) {
			snprintf(text, size, "%s: /dev/full: %s", c->what, strerror(errno));
			return -1;
		}
		capture_as(argv, &r, 1, full, c->interrupt_when);
		if (full >= 0)
			close(full);
		if (r.status != c->status || (c->says && !strstr(r.err, c->says))) {
			first_line(r.err);
			snprintf(text, size, "%s: exit %d, not %d: %.300s", c->what, r.status, c->status, r.err);
			return -1;
		}
		used += (size_t)snprintf(text + used, used < size ? size - used : 0, "%s%s %d", used ? "; " : "",
					 c->what, c->status);
	}
	return 0;
}

/* Each row of glentctl's exit statuses (glentctl(1), the README), from the
 * cause it stands for, on the UART board with the real module: the same
 * table that the host tests run on the simulated boards.  A read's EPERM
 * is the buffer's (2) with --board pelna, and with --board auto too, told
 * by the module's lines in /dev/kmsg (root reads them here), where it logs
 * no read failure. */
static void exit_statuses(const char *scenario_dir)
{
	static const char *const wrong = "/tmp/wrong.scenario";
	static const struct exit_case stored[] = {
		{0, "send", NULL, {"send", "01", "a5"}, 0, NULL},
		{1, "stdout /dev/full", "No space left on device (ENOSPC)", {"send", "01", "a5"}, 1, NULL},
		{2,
		 "a short read, --board auto",
		 "told by the module's lines: it logged no read failure",
		 {"-r", "write", "01", "02", "read", "--len", "4", "read"},
		 0,
		 NULL},
		{2,
		 "a short read, --board pelna",
		 "the stored response is longer than --len 4",
		 {"--board", "pelna", "-r", "write", "01", "02", "read", "--len", "4"},
		 0,
		 NULL},
		{2, "--sim", "built for a real device only", {"--sim", "pelna", "send", "01"}, 0, NULL},
		{3, "no such node", "(ENOENT)", {"--device", "/nonexistent/glent", "read"}, 0, NULL},
		{5,
		 "an expectation unmet",
		 "expected 6 80 01 02 01 a5 28, got 6 80 01 02 01 a5 29",
		 {"--file", (char *)"/tmp/wrong.scenario"},
		 0,
		 NULL},
		{6, "--timeout", "interrupted after", {"--timeout", "0.5", "send", "01", "a5"}, 0, NULL},
		{130, "SIGINT", NULL, {"--count", "1000", "send", "01", "a5"}, 0, "round 2 of"},
	};
	static const struct exit_case exchange[] = {
		{4, "a failed exchange", "the exchange with the controller failed", {"write", "0a", "0b"}, 0, NULL},
	};
	char text[1024] = "";
	FILE *f;

	mkdir("/tmp", 0755);
	f = fopen(wrong, "w");
	if (!f) {
		snprintf(text, sizeof(text), "%s: %s", wrong, strerror(errno));
		result(0, "glentctl-exit-status", text);
		return;
	}
	fprintf(f, "send 01 a5 => 6 80 01 02 01 a5 28\n");
	fclose(f);
	if (pelna_for(scenario_dir, "pelna/stored-frame.scenario", "glentctl-exit-status") != 0)
		return;
	if (exit_cases(stored, sizeof(stored) / sizeof(stored[0]), text, sizeof(text)) != 0)
		goto fail;
	unload_all();
	if (pelna_for(scenario_dir, "pelna/short-frame.scenario", "glentctl-exit-status") != 0)
		return;
	if (exit_cases(exchange, 1, text, sizeof(text)) != 0)
		goto fail;
	result(1, "glentctl-exit-status", text);
	unlink(wrong);
	unload_all();
	return;
fail:
	result(0, "glentctl-exit-status", text);
	unlink(wrong);
	unload_all();
}

int main(int argc, char **argv)
{
	char list[512], entry[256];
	unsigned n = 0;
	FILE *f;

	if (argc != 3) {
		fprintf(stderr, "usage: %s MODULE_DIR SCENARIO_DIR\n", argv[0]);
		return 2;
	}
	module_dir = argv[1];
	fifo_port = ioperm(COM2_FCR, 1, 1) == 0;
	if (!fifo_port)
		perror("glent-files: ioperm");
	snprintf(list, sizeof(list), "%s/list", argv[2]);
	f = fopen(list, "r");
	if (!f) {
		printf("glent-test: FAIL files: %s: %s\n", list, strerror(errno));
		return 1;
	}
	while (fgets(entry, sizeof(entry), f)) {
		entry[strcspn(entry, "\n")] = 0;
		if (entry[0])
			run_file(argv[2], entry, n++);
	}
	fclose(f);
	/* On the UART board whose controller is the peer, which these
	 * announce their files to: the plain boot's. */
	if (boot_has("pelna")) {
		device_check();
		repeat(argv[2]);
		timeout(argv[2]);
		kernel_log(argv[2]);
		exit_statuses(argv[2]);
	}
	fflush(stdout);
	return 0;
}
