// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The kernel test's "files" group in the guest: every scenario file of the
 * initramfs (SCENARIO_DIR/BOARD/NAME.scenario, the files of tests/scenarios
 * that hold for the guest's boards) run by the static real-device glentctl
 * against glent.ko loaded on that board, the UART board's controller being
 * the host's controller peer.  glentctl compares each line's result, errno
 * and bytes with what the file expects; one result line per file
 * ("glent-test: PASS|FAIL file-BOARD-NAME: ...").
 *
 *   glent-files MODULE_DIR SCENARIO_DIR
 *
 * While glentctl runs, the receive FIFO's trigger level is held at 14 bytes,
 * as the pelna group does after its open (see there): every open's UART
 * set-up sets it to 1 again, and qemu then passes the controller's bytes one
 * at a time.  The trigger level only paces qemu's buffering and interrupts;
 * FIFO enable stays set, so nothing received is lost.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
	char path[512];
	int fd, err = 0;

	snprintf(path, sizeof(path), "%s/%s", module_dir, file);
	fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	if (syscall(SYS_finit_module, fd, params, 0) != 0)
		err = errno;
	close(fd);
	return err;
}

static void unload_all(void)
{
	syscall(SYS_delete_module, "glent", O_NONBLOCK);
	syscall(SYS_delete_module, "board_flags", O_NONBLOCK);
}

/* The board flags of a scenario directory; NULL for a board the guest lacks. */
static const char *flags_of(const char *board)
{
	if (strcmp(board, "pelna") == 0)
		return "platform_is_pelna=1";
	if (strcmp(board, "none") == 0)
		return "";
	return NULL;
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

static int by_name(const struct dirent **a, const struct dirent **b)
{
	return strcmp((*a)->d_name, (*b)->d_name);
}

static void run_file(const char *board, const char *dir, const char *file)
{
	char path[512], name[256], why[512];
	const char *flags = flags_of(board);
	size_t len = strlen(file) - strlen(".scenario");
	double start;
	int err, rc;

	snprintf(path, sizeof(path), "%s/%s", dir, file);
	snprintf(name, sizeof(name), "file-%s-%.*s", board, (int)len, file);
	if (!flags) {
		printf("glent-test: FAIL %s: the guest has no board %s\n", name, board);
		return;
	}
	unload_all();
	start = now_s();
	if ((err = load("board_flags.ko", flags)) != 0 || (err = load("glent.ko", "")) != 0) {
		printf("glent-test: FAIL %s: loading the modules with \"%s\": %s\n", name, flags, strerror(err));
		unload_all();
		return;
	}
	rc = run_glentctl(path, why, sizeof(why), *flags != 0);
	if (rc == 0)
		printf("glent-test: PASS %s: glentctl --device: all %d lines as the file expects (%.1f s with the load)\n",
		       name, checked_lines(path), now_s() - start);
	else
		printf("glent-test: FAIL %s: glentctl exited with %d: %s\n", name, rc, why);
	fflush(stdout);
	unload_all();
}

int main(int argc, char **argv)
{
	struct dirent **boards, **files;
	int nb, nf;

	if (argc != 3) {
		fprintf(stderr, "usage: %s MODULE_DIR SCENARIO_DIR\n", argv[0]);
		return 2;
	}
	module_dir = argv[1];
	fifo_port = ioperm(COM2_FCR, 1, 1) == 0;
	if (!fifo_port)
		perror("glent-files: ioperm");
	nb = scandir(argv[2], &boards, NULL, by_name);
	if (nb < 0) {
		printf("glent-test: FAIL files: %s: %s\n", argv[2], strerror(errno));
		return 1;
	}
	for (int i = 0; i < nb; i++) {
		char dir[512];

		if (boards[i]->d_name[0] == '.')
			continue;
		snprintf(dir, sizeof(dir), "%s/%s", argv[2], boards[i]->d_name);
		nf = scandir(dir, &files, NULL, by_name);
		for (int j = 0; j < nf; j++) {
			const char *f = files[j]->d_name;
			size_t l = strlen(f);

			if (l > 9 && strcmp(f + l - 9, ".scenario") == 0)
				run_file(boards[i]->d_name, dir, f);
		}
	}
	fflush(stdout);
	return 0;
}
