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
 * Before a file on the I2C board it gives the board server the file's answer
 * lines (BOARD/NAME.answers beside the file: glentctl's own reading of the
 * file, "COMMAND with ANSWER" a line) through the server's test register.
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

static int load(const char *file, const char *params)
{
	return load_module_file(module_dir, file, params);
}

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

/* glentctl --device /dev/glent --file PATH; its exit status, or -1.  Its
 * first line of standard error goes to why. */
static int run_glentctl(const char *path, char *why, size_t size, int uart)
{
	char *const argv[] = { GLENTCTL, "--device", "/dev/glent", "--file", (char *)path, NULL };
	int status, err[2];
	pid_t pid;
	ssize_t n, got = 0;

	why[0] = 0;
	if (pipe2(err, O_CLOEXEC) != 0)
		return -1;
	pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);

		dup2(null, STDOUT_FILENO);
		dup2(err[1], STDERR_FILENO);
		execv(GLENTCTL, argv);
		_exit(127);
	}
	close(err[1]);
	if (pid < 0) {
		close(err[0]);
		return -1;
	}
	fcntl(err[0], F_SETFL, O_NONBLOCK);
	for (;;) {
		if (uart && fifo_port)
			outb(FCR_FIFO_TRIGGER_14, COM2_FCR);
		n = read(err[0], why + got, size - 1 - (size_t)got);
		if (n > 0)
			got += n;
		if (waitpid(pid, &status, WNOHANG) == pid)
			break;
		usleep(1000);
	}
	while (got < (ssize_t)size - 1 && (n = read(err[0], why + got, size - 1 - (size_t)got)) > 0)
		got += n;
	close(err[0]);
	why[got] = 0;
	why[strcspn(why, "\n")] = 0;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
	snprintf(text, size, "; %.0f reset pulses, each held %.1f ms at least, %.1f ms to the module's first byte after the last; no byte against the direction line",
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
			printf("glent-test: FAIL %s: loading the modules with \"%s\": %s\n", name, flags, strerror(err));
			unload_all();
			return;
		}
		rc = announce(n, why, sizeof(why));
		if (rc != 0) {
			printf("glent-test: FAIL %s: the controller peer did not take the file's announcement "
			       "(f0 5c %02x): glentctl exited with %d: %s\n", name, n, rc, why);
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
	fflush(stdout);
	return 0;
}
