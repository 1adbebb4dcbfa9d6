// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The kernel test's program inside the guest: loads glent.ko into the booted
 * kernel in each board setting, works /dev/glent, and prints one line per
 * scenario ("glent-test: PASS|FAIL <name>: <detail>") for the host to collect.
 *
 *   glent-guest run MODULE_DIR GROUPS   GROUPS: comma-separated, from neither,
 *                                       minor-taken, cycles, sm, modprobe, pelna,
 *                                       sm-served, pelna-served, both, lpc, files
 *                                       (glent-files, scenario_files.c), reboot
 *                                       (last, whatever its place: the machine
 *                                       reboots, and the next boot checks it)
 *   glent-guest board MODULE_DIR BOARD  loads the board flags of BOARD (sm, pelna,
 *                                       both, none) and glent.ko, for the virtual board
 *   glent-guest exit [WORD...]          ends the machine through qemu's debug-exit port,
 *                                       the words first as a line on its debug console
 *                                       (the virtual board's: "status N", the program's)
 *
 * Modules are loaded and removed with the system calls themselves, so that
 * each check sees the kernel's own error code.  The kernel log is read from
 * /dev/kmsg, whose records carry each line's level.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "board_register.h"
#include "guest_modules.h"
#include "pelna_script.h"

#define DEVICE "/dev/glent"
#define MISC_MAJOR 10
#define GLENT_MINOR 3

/* qemu's isa-debug-exit: a write of v ends qemu with status (v << 1) | 1. */
#define DEBUG_EXIT_PORT 0xf4
#define DEBUG_EXIT_DONE 0x10
/* qemu's isa-debugcon, where the machine has one: each byte written goes to
 * a file of the host's, past anything the guest prints on its console. */
#define DEBUGCON_PORT 0x402

#define LOG_CRIT 2
#define LOG_WARNING 4

#define TAINT_PROPRIETARY (1L << 0)
#define TAINT_DIE (1L << 7)
#define TAINT_WARN (1L << 9)

#define CYCLES 100

/* The controller reset sleeps 100 ms and then 1200 ms. */
#define PELNA_RESET_MIN_NS 1300000000LL
/* A silent controller: 259 receive timeouts of 3.96 ms, 32 flow-control bytes
 * of 12.5 ms each and the two 10 ms pauses, about 1.45 s. */
#define PELNA_SILENT_MIN_NS 1400000000LL
#define PELNA_SILENT_MAX_NS 6000000000LL

/* Another task must get the CPU within this while the module busy-waits;
 * without a rescheduling point it waits out the whole 1.45 s write. */
#define LATENCY_LIMIT_NS 100000000LL
/* A task killed while it waits for the module's lock must be gone within this. */
#define KILL_LIMIT_NS 100000000LL
/* Another misc device's open while /dev/glent is opened and first used. */
#define OTHER_OPEN_LIMIT_NS 100000000LL
/* An open and a close with no call between: neither waits for the reset
 * that the open sets going, which the module's kernel thread does. */
#define OPEN_CLOSE_LIMIT_NS 100000000LL
/* Time for that reset's pulse (100 ms) to end before the next open. */
#define OPEN_CLOSE_PULSE_WAIT_US 300000
#define OTHER_DEVICE "/dev/glent-other"

static const char *module_dir;

/* ---- results --------------------------------------------------------- */

struct scenario {
	const char *name;
	int failed;
	char why[768];
	char detail[768];
};

static void begin(struct scenario *s, const char *name)
{
	memset(s, 0, sizeof(*s));
	s->name = name;
}

static void fail(struct scenario *s, const char *fmt, ...)
{
	va_list args;

	if (s->failed++)
		return; /* the first failure is the one that explains the rest */
	va_start(args, fmt);
	vsnprintf(s->why, sizeof(s->why), fmt, args);
	va_end(args);
}

static void note(struct scenario *s, const char *fmt, ...)
{
	size_t used = strlen(s->detail);
	va_list args;

	if (used >= sizeof(s->detail) - 1)
		return;
	va_start(args, fmt);
	vsnprintf(s->detail + used, sizeof(s->detail) - used, fmt, args);
	va_end(args);
}

static void report(const struct scenario *s)
{
	if (s->failed)
		printf("glent-test: FAIL %s: %s\n", s->name, s->why);
	else
		printf("glent-test: PASS %s: %s\n", s->name, s->detail);
	fflush(stdout);
}

static int64_t timespec_ns(const struct timespec *ts) { return (int64_t)ts->tv_sec * 1000000000LL + ts->tv_nsec; }

static int64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return timespec_ns(&ts);
}

/* ---- modules ----------------------------------------------------------- */

static int load_module(const char *file, const char *params) { return load_module_file(module_dir, file, params); }

static int read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	ssize_t n, total = 0;

	if (fd < 0)
		return -1;
	while ((size_t)total < size - 1 && (n = read(fd, buf + total, size - 1 - total)) > 0)
		total += n;
	close(fd);
	buf[total] = 0;
	return (int)total;
}

static int module_loaded(const char *name)
{
	char mods[16384], *line, *save = NULL;
	size_t len = strlen(name);

	if (read_file("/proc/modules", mods, sizeof(mods)) < 0)
		return 0;
	for (line = strtok_r(mods, "\n", &save); line; line = strtok_r(NULL, "\n", &save))
		if (strncmp(line, name, len) == 0 && line[len] == ' ')
			return 1;
	return 0;
}

static int module_count(void)
{
	char mods[16384];
	int n = 0;

	if (read_file("/proc/modules", mods, sizeof(mods)) < 0)
		return -1;
	for (char *p = mods; *p; p++)
		n += *p == '\n';
	return n;
}

static long read_number(const char *path)
{
	char buf[64];

	if (read_file(path, buf, sizeof(buf)) <= 0)
		return -1;
	return strtol(buf, NULL, 10);
}

static long tainted(void) { return read_number("/proc/sys/kernel/tainted"); }

/* Unloads glent and the board-flag module, where loaded. */
static int unload_both(struct scenario *s)
{
	int err;

	if (module_loaded("glent") && (err = unload_module("glent")) != 0) {
		fail(s, "rmmod glent: %s", strerror(err));
		return -1;
	}
	if (module_loaded("board_flags") && (err = unload_module("board_flags")) != 0) {
		fail(s, "rmmod board_flags: %s", strerror(err));
		return -1;
	}
	return 0;
}

/* Loads the board-flag module with the given parameters, replacing any earlier one. */
static int set_board(struct scenario *s, const char *params)
{
	int err;

	if (unload_both(s) != 0)
		return -1;
	err = load_module("board_flags.ko", params);
	if (err) {
		fail(s, "board_flags.ko %s did not load: %s", params, strerror(err));
		return -1;
	}
	return 0;
}

/* ---- the kernel log ----------------------------------------------------- */

struct record {
	int level;
	char text[256];
};

struct kmsg {
	int fd;
	int count;
	struct record rec[1024];
};

static struct kmsg kmsg = {.fd = -1};

/* Starts a window on the kernel log: later reads see only newer lines. */
static void kmsg_mark(void)
{
	if (kmsg.fd < 0)
		kmsg.fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	lseek(kmsg.fd, 0, SEEK_END);
	kmsg.count = 0;
}

/*
 * The next record of a /dev/kmsg reader ("pri,seq,time,flags;text"): its
 * level, and its text, held in buf; 0 once everything logged has been read.
 */
static int kmsg_next(int fd, char *buf, size_t size, int *level, const char **text)
{
	for (;;) {
		ssize_t n = read(fd, buf, size - 1);
		char *semi, *end;

		if (n < 0 && errno == EPIPE)
			continue; /* overwritten records: carry on with the rest */
		if (n <= 0)
			return 0;
		buf[n] = 0;
		semi = strchr(buf, ';');
		if (!semi)
			continue;
		end = strchr(semi, '\n');
		if (end)
			*end = 0;
		*level = atoi(buf) & 7;
		*text = semi + 1;
		return 1;
	}
}

/* Reads what the kernel logged since the mark. */
static void kmsg_collect(void)
{
	char buf[2048];
	const char *text;
	int level;

	while (kmsg_next(kmsg.fd, buf, sizeof(buf), &level, &text)) {
		struct record *r;

		if (kmsg.count == (int)(sizeof(kmsg.rec) / sizeof(kmsg.rec[0])))
			continue;
		r = &kmsg.rec[kmsg.count++];
		r->level = level;
		snprintf(r->text, sizeof(r->text), "%s", text);
	}
}

/* Every record the kernel logged since boot, for the host to search. */
static void dump_kernel_log(void)
{
	char buf[2048];
	const char *text;
	int level, fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);

	if (fd < 0)
		return;
	while (kmsg_next(fd, buf, sizeof(buf), &level, &text))
		printf("glent-kmsg: <%d>%s\n", level, text);
	close(fd);
	fflush(stdout);
}

static const struct record *kmsg_find(const char *text, int exact)
{
	kmsg_collect();
	for (int i = 0; i < kmsg.count; i++) {
		const struct record *r = &kmsg.rec[i];

		if (exact ? strcmp(r->text, text) == 0 : strstr(r->text, text) != NULL)
			return r;
	}
	return NULL;
}

/* The kernel's line "text" (a prefix match), at the given level. */
static void expect_log(struct scenario *s, const char *text, int level)
{
	const struct record *r = kmsg_find(text, 0);

	if (!r)
		fail(s, "no kernel log line \"%s\"", text);
	else if (r->level != level)
		fail(s, "\"%s\" logged at level %d, not %d", text, r->level, level);
}

/* A warning, an oops or anything worse in the window fails the scenario,
 * but for lines that hold the text allowed (NULL: none). */
static void expect_clean_log_but(struct scenario *s, const char *allowed)
{
	static const char *const trouble[] = {"Call Trace",         "BUG",        "WARNING", "Oops",
					      "general protection", "refcount_t", "leak"};

	kmsg_collect();
	for (int i = 0; i < kmsg.count; i++) {
		const struct record *r = &kmsg.rec[i];
		int bad = r->level <= LOG_WARNING;

		for (size_t t = 0; t < sizeof(trouble) / sizeof(trouble[0]); t++)
			bad |= strstr(r->text, trouble[t]) != NULL;
		if (bad && allowed && strstr(r->text, allowed))
			bad = 0;
		if (bad) {
			fail(s, "kernel log: <%d>%s", r->level, r->text);
			return;
		}
	}
}

static void expect_clean_log(struct scenario *s) { expect_clean_log_but(s, NULL); }

/* ---- the device ------------------------------------------------------------ */

static int expect_device(struct scenario *s)
{
	struct stat st;
	char misc[4096];

	if (stat(DEVICE, &st) != 0) {
		fail(s, DEVICE " missing after load: %s", strerror(errno));
		return -1;
	}
	if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != MISC_MAJOR || minor(st.st_rdev) != GLENT_MINOR) {
		fail(s, DEVICE " is not character device 10:3 (mode %o, %u:%u)", st.st_mode, major(st.st_rdev),
		     minor(st.st_rdev));
		return -1;
	}
	if (read_file("/proc/misc", misc, sizeof(misc)) < 0 || !strstr(misc, "  3 glent\n")) {
		fail(s, "/proc/misc does not list minor 3 as glent");
		return -1;
	}
	return 0;
}

static void expect_device_gone(struct scenario *s)
{
	struct stat st;

	if (stat(DEVICE, &st) == 0)
		fail(s, DEVICE " still there after unload");
	if (module_loaded("glent"))
		fail(s, "glent still listed in /proc/modules after unload");
}

/* An open from another process while this one holds the device: its errno. */
static int open_from_child(void)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		int fd = open(DEVICE, O_RDWR);

		_exit(fd >= 0 ? 0 : errno & 0x7f);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* Sets the board flags and loads glent.ko with the log marked before it; 0 when loaded. */
static int load_glent_on(struct scenario *s, const char *flags)
{
	int err;

	if (set_board(s, flags) != 0)
		return -1;
	kmsg_mark();
	err = load_module("glent.ko", "");
	if (err) {
		fail(s, "insmod glent.ko: %s", strerror(err));
		return -1;
	}
	return 0;
}

/* ---- scenarios: no board flag ------------------------------------------------- */

static void scenario_neither(void)
{
	struct scenario s;
	unsigned char buf[64];
	long taint;
	int err, fd;

	begin(&s, "neither-board");
	if (load_glent_on(&s, "") != 0)
		goto out;
	taint = tainted();
	if (taint & TAINT_PROPRIETARY)
		fail(&s, "the licence tainted the kernel as proprietary (tainted=%ld)", taint);
	if (expect_device(&s) != 0)
		goto out;

	fd = open(DEVICE, O_RDWR);
	if (fd < 0) {
		fail(&s, "open: %s", strerror(errno));
		goto out;
	}
	err = open_from_child();
	if (err != EBUSY)
		fail(&s, "a second open from another process gave %s, not EBUSY", err > 0 ? strerror(err) : "success");
	err = unload_module("glent");
	if (err == 0)
		fail(&s, "rmmod glent succeeded while a file was open");
	else if (!module_loaded("glent"))
		fail(&s, "glent gone from /proc/modules after a refused rmmod");
	else
		note(&s, "rmmod refused while open (%s) and done after close, ", strerrorname_np(err));

	memset(buf, 0xA5, sizeof(buf));
	errno = 0;
	if (read(fd, buf, sizeof(buf)) != 0)
		fail(&s, "read returned nonzero (%s)", strerror(errno));
	for (size_t i = 0; i < sizeof(buf); i++)
		if (buf[i] != 0xA5) {
			fail(&s, "read wrote into the caller's buffer at %zu", i);
			break;
		}
	if (write(fd, "abc", 3) != 0)
		fail(&s, "write returned nonzero (%s)", strerror(errno));
	close(fd);

	err = unload_module("glent");
	if (err) {
		fail(&s, "rmmod glent after close: %s", strerror(err));
		goto out;
	}
	expect_device_gone(&s);
	expect_clean_log(&s);
	note(&s, "/dev/glent 10:3, second open EBUSY, read and write 0, tainted=%ld (no P)", taint);
out:
	report(&s);
}

static void scenario_minor_taken(void)
{
	struct scenario s;
	int err;

	begin(&s, "minor-taken");
	if (set_board(&s, "") != 0)
		goto out;
	err = load_module("minor3_holder.ko", "");
	if (err) {
		fail(&s, "the helper module did not take minor 3: %s", strerror(err));
		goto out;
	}
	kmsg_mark();
	err = load_module("glent.ko", "");
	if (err != EBUSY)
		fail(&s, "insmod glent.ko with minor 3 taken gave %s, not EBUSY", err ? strerror(err) : "success");
	/* The line ends in ", " and no newline, as it always has; the shim
	 * closes it, so that a reader sees it at once, as it was written. */
	if (!kmsg_find("Couldn't register misc device 3, ", 1))
		fail(&s, "no log line \"Couldn't register misc device 3, \" right after the failed load");
	else
		expect_log(&s, "Couldn't register misc device 3, ", LOG_WARNING);
	if (module_loaded("glent"))
		fail(&s, "glent listed in /proc/modules after its load failed");
	if (module_loaded("glent"))
		unload_module("glent");
	err = unload_module("minor3_holder");
	if (err)
		fail(&s, "the helper module would not unload: %s", strerror(err));
	note(&s, "insmod EBUSY, \"Couldn't register misc device 3, \" at warning level, readable at once");
out:
	report(&s);
}

static void scenario_cycles(void)
{
	struct scenario s;
	unsigned char buf[16];
	int modules_before, fd, err, i;
	long taint_before;

	begin(&s, "cycles");
	if (set_board(&s, "") != 0)
		goto out;
	modules_before = module_count();
	taint_before = tainted();
	kmsg_mark();
	for (i = 0; i < CYCLES && !s.failed; i++) {
		err = load_module("glent.ko", "");
		if (err) {
			fail(&s, "cycle %d: insmod: %s", i, strerror(err));
			break;
		}
		fd = open(DEVICE, O_RDWR);
		if (fd < 0) {
			fail(&s, "cycle %d: open: %s", i, strerror(errno));
		} else {
			if (write(fd, "abc", 3) != 0 || read(fd, buf, sizeof(buf)) != 0)
				fail(&s, "cycle %d: read or write did not return 0", i);
			close(fd);
		}
		err = unload_module("glent");
		if (err)
			fail(&s, "cycle %d: rmmod: %s", i, strerror(err));
	}
	if (module_count() != modules_before)
		fail(&s, "%d modules loaded after the cycles, %d before", module_count(), modules_before);
	if (read_number("/sys/module/board_flags/refcnt") != 0)
		fail(&s, "board_flags still referenced after the cycles");
	if ((tainted() & ~taint_before) & (TAINT_DIE | TAINT_WARN))
		fail(&s, "the kernel was tainted by a warning or an oops (tainted=%ld)", tainted());
	expect_device_gone(&s);
	expect_clean_log(&s);
	note(&s, "%d load/open/write/read/close/unload cycles, log clean, module count back to %d", i, modules_before);
out:
	report(&s);
}

/* ---- scenario: the I2C board without its chipset ---------------------------- */

static void scenario_sm(void)
{
	struct scenario s;
	unsigned char buf[8];
	int err, fd;

	begin(&s, "sm-board");
	if (load_glent_on(&s, "platform_is_sm=1") != 0)
		goto out;
	expect_log(&s, "No Vask GPIO found", LOG_CRIT);
	fd = open(DEVICE, O_RDWR);
	if (fd < 0) {
		fail(&s, "open: %s", strerror(errno));
	} else {
		errno = 0;
		if (write(fd, "\x01\x02\x03", 3) != -1 || errno != EPERM)
			fail(&s, "write without the I2C bus gave %s, not EPERM", strerror(errno));
		expect_log(&s, "Glent Write Failed", LOG_CRIT);
		errno = 0;
		if (read(fd, buf, 4) != -1 || errno != EPERM)
			fail(&s, "read without the I2C bus gave %s, not EPERM", strerror(errno));
		expect_log(&s, "Glent Read Failed", LOG_CRIT);
		close(fd);
	}
	err = unload_module("glent");
	if (err)
		fail(&s, "rmmod glent: %s", strerror(err));
	note(&s, "\"No Vask GPIO found\" at load; write and read EPERM with their critical lines");
out:
	report(&s);
}

/* ---- scenarios: the UART board against the controller peer ------------------ */

struct pelna {
	int fd;
	int broken; /* the device or the link is gone: later steps cannot run */
	unsigned char frame[PELNA_MAX_COMMAND + 1];
	ssize_t frame_len;
	int64_t write_ns;          /* how long the last write (the whole exchange) took */
	uint8_t peer[PELNA_STEPS]; /* the peer's verdict per step */
	char peer_text[256];
	int have_verdict;
	/* The board server's controller model instead of the peer: its
	 * counts when the last step was judged, and its last report. */
	int served;
	struct served_mark {
		double commands, sent, flow, stray, abandoned, by_module, by_controller;
	} mark;
	char report[1024];
};

static void make_command(unsigned step, unsigned char *cmd, unsigned len)
{
	for (unsigned i = 0; i < len; i++)
		cmd[i] = pelna_command_byte(step, i);
}

/* What the serial link logged in the window: how many bytes timed out, and its other lines. */
static const char *link_log(void)
{
	static char text[512];
	int timeouts = 0;
	size_t used;

	kmsg_collect();
	used = (size_t)snprintf(text, sizeof(text), "log:");
	for (int i = 0; i < kmsg.count; i++) {
		const char *t = kmsg.rec[i].text;

		if (strstr(t, "Didn't receive any data"))
			timeouts++;
		else if (used < sizeof(text))
			used += (size_t)snprintf(text + used, sizeof(text) - used, " \"%s\"", t);
	}
	if (used < sizeof(text))
		snprintf(text + used, sizeof(text) - used, " and %d receive timeouts", timeouts);
	return text;
}

/* One write and the read of its answer; the answer is kept in p->frame. */
static int exchange(struct scenario *s, struct pelna *p, unsigned step)
{
	const struct pelna_step *st = &pelna_steps[step];
	unsigned char cmd[PELNA_MAX_COMMAND];
	ssize_t n;

	make_command(step, cmd, st->cmd_len);
	kmsg_mark();
	errno = 0;
	p->write_ns = now_ns();
	n = write(p->fd, cmd, st->cmd_len);
	p->write_ns = now_ns() - p->write_ns;
	if (n != 0) {
		int e = errno;

		fail(s, "write of the %u-byte command returned %zd (%s); %s", st->cmd_len, n, strerror(e), link_log());
		return -1;
	}
	memset(p->frame, 0xEE, sizeof(p->frame));
	p->frame_len = read(p->fd, p->frame, sizeof(p->frame));
	if (p->frame_len < 0) {
		fail(s, "read of the answer: %s", strerror(errno));
		return -1;
	}
	return 0;
}

static void expect_frame(struct scenario *s, struct pelna *p, unsigned step)
{
	unsigned len = pelna_steps[step].frame_len;

	if (p->frame_len != (ssize_t)len) {
		fail(s, "read returned %zd bytes, not the %u of the frame", p->frame_len, len);
		return;
	}
	for (unsigned i = 0; i < len; i++)
		if (p->frame[i] != pelna_frame_byte(step, i, len)) {
			fail(s, "frame byte %u is 0x%02x, not 0x%02x", i, p->frame[i], pelna_frame_byte(step, i, len));
			return;
		}
	if (p->frame[len] != 0xEE)
		fail(s, "read wrote past the frame's %u bytes", len);
}

/* The peer's reason for one step, from its "step: reason; step: reason" findings. */
static const char *peer_finding(const struct pelna *p, unsigned step)
{
	static char text[256];
	char key[64];
	const char *at, *end;

	snprintf(key, sizeof(key), "%s: ", pelna_steps[step].name);
	at = strstr(p->peer_text, key);
	if (!at)
		return p->peer_text;
	end = strstr(at, "; ");
	snprintf(text, sizeof(text), "%.*s", end ? (int)(end - at) : (int)strlen(at), at);
	return text;
}

static void expect_peer(struct scenario *s, const struct pelna *p, unsigned step)
{
	if (!p->have_verdict)
		fail(s, "no verdict from the controller peer");
	else if (p->peer[step] == PELNA_STEP_NOT_REACHED)
		fail(s, "the controller never saw the %s command (%s)", pelna_steps[step].name, p->peer_text);
	else if (p->peer[step] != PELNA_STEP_OK)
		fail(s, "controller: %s", peer_finding(p, step));
}

/*
 * The UART board served: the board server's controller model answers on
 * COM2, its reset and direction lines on the 6300ESB's GPIO block.  The
 * guest scripts the answers through the bridge's test register before the
 * load and judges each step from the model's counts, which only grow while
 * the scenario runs: one whole command of the step's length, its frame
 * sent, one flow-control byte for each full window but the last, and no
 * byte begun against the direction line by either side.
 */
/* A line to the board server's test register of the board behind bridge;
 * 0, or s failed with why. */
static int bridge_command(struct scenario *s, unsigned bridge, const char *line)
{
	char reply[512];
	int rc = board_command(bridge, line, reply, sizeof(reply));

	if (rc != 0)
		fail(s, "board server: \"%.40s\" %s%s", line, rc < 0 ? "could not be written" : "refused: ", reply);
	return rc;
}

static int served_command(struct scenario *s, const char *line) { return bridge_command(s, BRIDGE_PELNA, line); }

static int served_report(struct pelna *p, struct served_mark *m)
{
	if (board_command(BRIDGE_PELNA, "report", p->report, sizeof(p->report)) != 0)
		return -1;
	m->commands = report_value(p->report, "commands");
	m->sent = report_value(p->report, "sent");
	m->flow = report_value(p->report, "flow");
	m->stray = report_value(p->report, "stray");
	m->abandoned = report_value(p->report, "abandoned");
	m->by_module = report_value(p->report, "direction_by_module");
	m->by_controller = report_value(p->report, "direction_by_controller");
	return 0;
}

/* Every step's answer, as the controller peer would give it. */
static int served_script(struct scenario *s)
{
	static char line[4096];

	if (served_command(s, "clear") != 0 || served_command(s, "answers clear") != 0 ||
	    served_command(s, "fault none") != 0 || served_command(s, BOARD_SCRIPTED_GAP) != 0)
		return -1;
	for (unsigned step = 0; step < PELNA_SILENT; step++) {
		const struct pelna_step *st = &pelna_steps[step];
		size_t used = (size_t)snprintf(line, sizeof(line), "answer");

		for (unsigned i = 0; i < st->cmd_len; i++)
			used += (size_t)snprintf(line + used, sizeof(line) - used, " %02x",
						 pelna_command_byte(step, i));
		used += (size_t)snprintf(line + used, sizeof(line) - used, " with");
		for (unsigned i = 0; i < st->frame_len; i++)
			used += (size_t)snprintf(line + used, sizeof(line) - used, " %02x",
						 pelna_frame_byte(step, i, st->frame_len));
		if (served_command(s, line) != 0)
			return -1;
	}
	return 0;
}

/* What the model saw of step since the last step was judged. */
static void served_judge(struct scenario *s, struct pelna *p, unsigned step)
{
	const struct pelna_step *st = &pelna_steps[step];
	struct served_mark now, d;

	if (served_report(p, &now) != 0) {
		fail(s, "the board server gave no report");
		return;
	}
	d.commands = now.commands - p->mark.commands;
	d.sent = now.sent - p->mark.sent;
	d.flow = now.flow - p->mark.flow;
	d.stray = now.stray - p->mark.stray;
	d.abandoned = now.abandoned - p->mark.abandoned;
	d.by_module = now.by_module - p->mark.by_module;
	d.by_controller = now.by_controller - p->mark.by_controller;
	p->mark = now;
	if (d.commands != 1 || report_value(p->report, "command_len") != st->cmd_len)
		fail(s, "controller: not one %u-byte command (%.0f commands): %s", st->cmd_len, d.commands, p->report);
	else if (report_value(p->report, "frame_len") != st->frame_len)
		fail(s, "controller: the command was not the step's, answered with %.0f bytes: %s",
		     report_value(p->report, "frame_len"), p->report);
	else if (d.sent != st->frame_len || d.abandoned != 0)
		fail(s, "controller: %.0f of the %u frame bytes went out, %.0f frames cut short", d.sent, st->frame_len,
		     d.abandoned);
	else if (step == PELNA_SILENT ? d.stray != PELNA_SILENT_FLOW_BYTES
				      : d.flow != (st->frame_len - 1) / PELNA_WINDOW || d.stray != 0)
		fail(s, "controller: %.0f flow-control bytes and %.0f stray 0x64 for a %u-byte frame", d.flow, d.stray,
		     st->frame_len);
	if (d.by_module != 0 || d.by_controller != 0)
		fail(s,
		     "direction line: %.0f bytes begun by the module while it said receive, %.0f by the controller while it said send",
		     d.by_module, d.by_controller);
}

static void pelna_frame(struct scenario *s, struct pelna *p, unsigned step)
{
	unsigned len = pelna_steps[step].frame_len;

	if (exchange(s, p, step) == 0)
		expect_frame(s, p, step);
	if (step == PELNA_FRAME_16 && !s->failed) {
		unsigned char small[16];

		errno = 0;
		if (read(p->fd, small, len - 1) != -1 || errno != EPERM)
			fail(s, "a read of %u bytes for the %u-byte frame did not fail with EPERM", len - 1, len);
	}
	if (p->served)
		served_judge(s, p, step);
	note(s, "%u-byte frame read back whole, %u flow-control bytes, %u-byte command; the write took %.2f ms", len,
	     (len - 1) / PELNA_WINDOW, pelna_steps[step].cmd_len, p->write_ns / 1e6);
}

/* What a read returns now: the stored answer. */
static ssize_t read_stored(struct pelna *p, unsigned char *buf, size_t size) { return read(p->fd, buf, size); }

static void expect_unchanged(struct scenario *s, struct pelna *p, const unsigned char *before, ssize_t before_len,
			     const char *after)
{
	unsigned char now[PELNA_MAX_COMMAND + 1];
	ssize_t n = read_stored(p, now, sizeof(now));

	if (n != before_len || (n > 0 && memcmp(now, before, (size_t)n) != 0))
		fail(s, "after %s a read gave %zd bytes, not the %zd-byte answer stored before", after, n, before_len);
}

static void pelna_refused(struct scenario *s261, struct scenario *sbad, struct pelna *p)
{
	unsigned char cmd[PELNA_MAX_COMMAND + 1], stored[PELNA_MAX_COMMAND + 1];
	ssize_t stored_len = read_stored(p, stored, sizeof(stored));
	void *bad;

	if (stored_len <= 0) {
		fail(s261, "no stored answer to keep (read gave %zd)", stored_len);
		fail(sbad, "no stored answer to keep (read gave %zd)", stored_len);
		return;
	}
	memset(cmd, 0x11, sizeof(cmd));
	errno = 0;
	if (write(p->fd, cmd, sizeof(cmd)) != -1 || errno != EINVAL)
		fail(s261, "a 261-byte write gave %s, not EINVAL", strerror(errno));
	expect_unchanged(s261, p, stored, stored_len, "the refused write");
	note(s261, "EINVAL, stored answer kept, nothing sent");

	bad = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (bad == MAP_FAILED) {
		fail(sbad, "mmap: %s", strerror(errno));
		return;
	}
	errno = 0;
	if (write(p->fd, bad, 8) != -1 || errno != EFAULT)
		fail(sbad, "a write from an unreadable address gave %s, not EFAULT", strerror(errno));
	errno = 0;
	if (read(p->fd, bad, sizeof(cmd)) != -1 || errno != EFAULT)
		fail(sbad, "a read into an unwritable address gave %s, not EFAULT", strerror(errno));
	expect_unchanged(sbad, p, stored, stored_len, "the faulting calls");
	munmap(bad, 4096);
	note(sbad, "write and read EFAULT, stored answer readable, nothing sent");
}

/* What one port access of a served bridge's GPIO block costs the guest, in
 * us: a trip to the server.  -1, with s failed, when it cannot be measured. */
static double gpio_access_us(struct scenario *s, int bridge, long *bar)
{
	enum { READS = 2000 };
	int64_t took;

	*bar = bridge_bar0(bridge);
	if (*bar < 0) {
		fail(s, "the bridge has no BAR 0 in sysfs");
		return -1;
	}
	if (ioperm((unsigned long)*bar, 64, 1) != 0) {
		fail(s, "ioperm on 0x%lx: %s", *bar, strerror(errno));
		return -1;
	}
	took = now_ns();
	for (int i = 0; i < READS; i++)
		(void)inl((unsigned short)(*bar + 0x0C)); /* GP_LVL */
	took = now_ns() - took;
	ioperm((unsigned long)*bar, 64, 0);
	return took / 1e3 / READS;
}

/* Shared with the helper processes of the silent write. */
struct watch {
	volatile int stop;
	volatile int ticks;
	volatile int64_t worst_late_ns;
	volatile int64_t idle_worst_late_ns;
	volatile int64_t kill_to_exit_ns;
	volatile char waiter_state;
	volatile int setup_error;
};

static struct watch *watch;

/* A task of real-time priority with a 1 ms timer: how late it gets the CPU at worst. */
static pid_t start_timer_task(void)
{
	pid_t pid = fork();

	if (pid == 0) {
		struct sched_param sp = {.sched_priority = 50};
		struct timespec next;

		if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) {
			watch->setup_error = errno;
			_exit(1);
		}
		clock_gettime(CLOCK_MONOTONIC, &next);
		while (!watch->stop) {
			int64_t late;

			next.tv_nsec += 1000000;
			if (next.tv_nsec >= 1000000000) {
				next.tv_nsec -= 1000000000;
				next.tv_sec++;
			}
			clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
			late = now_ns() - timespec_ns(&next);
			if (late > watch->worst_late_ns)
				watch->worst_late_ns = late;
			if (late > 1000000) /* start afresh rather than catch up */
				clock_gettime(CLOCK_MONOTONIC, &next);
			watch->ticks++;
		}
		_exit(0);
	}
	return pid;
}

/* A writer on the shared file that arrives 100 ms into the silent write. */
static pid_t start_late_writer(int fd)
{
	pid_t pid = fork();

	if (pid == 0) {
		static const unsigned char cmd[] = {0xEE};

		usleep(100000);
		if (write(fd, cmd, sizeof(cmd)) < 0)
			_exit(2);
		_exit(3); /* it got the device: it should have been killed first */
	}
	return pid;
}

/* 300 ms into the write, kills the waiting writer and times its end. */
static pid_t start_killer(pid_t writer)
{
	pid_t pid = fork();

	if (pid == 0) {
		char path[64], stat[256], *close_paren;
		struct pollfd pfd;
		int64_t t0;

		usleep(300000);
		snprintf(path, sizeof(path), "/proc/%d/stat", (int)writer);
		if (read_file(path, stat, sizeof(stat)) > 0 && (close_paren = strrchr(stat, ')')))
			watch->waiter_state = close_paren[2];
		pfd.fd = (int)syscall(SYS_pidfd_open, writer, 0);
		pfd.events = POLLIN;
		t0 = now_ns();
		kill(writer, SIGKILL);
		if (pfd.fd >= 0 && poll(&pfd, 1, 5000) == 1)
			watch->kill_to_exit_ns = now_ns() - t0;
		_exit(0);
	}
	return pid;
}

/*
 * The silent controller's write (about 1.45 s of busy-waits in the system
 * call), and meanwhile a real-time task with a 1 ms timer, whose worst
 * lateness is measured, and a second writer on the same file, which waits
 * for the module's lock and is killed while it waits.
 */
static void pelna_silent(struct scenario *s, struct scenario *lat, struct scenario *kil, struct pelna *p)
{
	const struct pelna_step *st = &pelna_steps[PELNA_SILENT];
	unsigned char cmd[8];
	int64_t start, took;
	pid_t timer, writer, killer;
	int status = 0;
	ssize_t n;

	watch = mmap(NULL, sizeof(*watch), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (watch == MAP_FAILED) {
		fail(s, "mmap: %s", strerror(errno));
		return;
	}
	memset((void *)watch, 0, sizeof(*watch));
	watch->kill_to_exit_ns = -1;
	timer = start_timer_task();
	usleep(200000);
	watch->idle_worst_late_ns = watch->worst_late_ns; /* the same task with the module idle */
	writer = start_late_writer(p->fd);
	killer = start_killer(writer);

	make_command(PELNA_SILENT, cmd, st->cmd_len);
	kmsg_mark();
	watch->worst_late_ns = 0;
	watch->ticks = 0;
	start = now_ns();
	errno = 0;
	n = write(p->fd, cmd, st->cmd_len);
	took = now_ns() - start;
	watch->stop = 1;
	waitpid(killer, NULL, 0);
	waitpid(timer, NULL, 0);

	if (n != -1 || errno != EPERM)
		fail(s, "a write the controller never answered returned %zd (%s), not EPERM", n, strerror(errno));
	expect_log(s, "Glent Write Failed", LOG_CRIT);
	if (took < PELNA_SILENT_MIN_NS || took > PELNA_SILENT_MAX_NS)
		fail(s, "the failed write took %.3f s, not about 1.45 s", took / 1e9);
	note(s, "write failed with EPERM after %.3f s, \"Glent Write Failed\" at critical level", took / 1e9);

	if (watch->setup_error)
		fail(lat, "SCHED_FIFO: %s", strerror(watch->setup_error));
	else if (watch->ticks == 0)
		fail(lat, "the real-time task never ran during the %.3f s write", took / 1e9);
	else if (watch->worst_late_ns > LATENCY_LIMIT_NS)
		fail(lat, "a SCHED_FIFO task with a 1 ms timer ran %.1f ms late during the %.3f s write",
		     watch->worst_late_ns / 1e6, took / 1e9);
	note(lat,
	     "a SCHED_FIFO task with a 1 ms timer ran at most %.2f ms late (%d ticks) during the %.3f s silent write, %.2f ms in 200 ms before it",
	     watch->worst_late_ns / 1e6, watch->ticks, took / 1e9, watch->idle_worst_late_ns / 1e6);

	if (waitpid(writer, &status, 0) != writer || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
		fail(kil, "the second writer was not killed (status 0x%x)", status);
	else if (watch->kill_to_exit_ns < 0 || watch->kill_to_exit_ns > KILL_LIMIT_NS)
		fail(kil, "the writer waiting for the lock (state %c) took %.1f ms to die of SIGKILL",
		     watch->waiter_state ? watch->waiter_state : '?', watch->kill_to_exit_ns / 1e6);
	note(kil, "a writer waiting for the lock behind the silent write (state %c) died of SIGKILL after %.2f ms",
	     watch->waiter_state ? watch->waiter_state : '?', watch->kill_to_exit_ns / 1e6);
	munmap((void *)watch, sizeof(*watch));
}

/* The last exchange: the peer answers with its findings for every step. */
static void pelna_verdict(struct scenario *s, struct pelna *p)
{
	if (exchange(s, p, PELNA_VERDICT) != 0 || p->frame_len < 4 + PELNA_STEPS) {
		if (!s->failed)
			fail(s, "the verdict frame is %zd bytes long", p->frame_len);
		return;
	}
	memcpy(p->peer, p->frame + 3, PELNA_STEPS);
	snprintf(p->peer_text, sizeof(p->peer_text), "%.*s", (int)(p->frame_len - 4 - PELNA_STEPS),
		 (const char *)p->frame + 3 + PELNA_STEPS);
	p->have_verdict = 1;
}

/*
 * qemu's 16550 takes bytes from its chardev only up to the receive FIFO's
 * trigger level, which the module leaves at 1 byte, so every byte of a
 * window waits for qemu's I/O thread after the read before it, and on a busy
 * host that wait can outlast the module's 3.96 ms receive timeout.  A real
 * 16550 buffers 16 bytes whatever the trigger level, which only paces
 * interrupts (the module polls with interrupts off).  Raising the trigger
 * level to 14 after the open's UART set-up lets qemu buffer a window the way
 * the hardware does; nothing else of the module's settings changes.
 */
#define COM2_FCR 0x2FA
#define FCR_FIFO_TRIGGER_14 0xC1

static int qemu_fifo_like_hardware(void)
{
	if (ioperm(COM2_FCR, 1, 1) != 0)
		return -1;
	outb(FCR_FIFO_TRIGGER_14, COM2_FCR);
	return ioperm(COM2_FCR, 1, 0);
}

static int serial_port_claimed(void)
{
	char ports[8192];

	return read_file("/proc/ioports", ports, sizeof(ports)) > 0 && strstr(ports, "02f8-02ff : serial") != NULL;
}

/* Opens another misc device every 5 ms for 2 s; the longest open, in ns, or -1 when none worked. */
static pid_t start_other_opener(int64_t *worst)
{
	pid_t pid = fork();

	if (pid == 0) {
		int64_t end = now_ns() + 2000000000LL, longest = -1;

		while (now_ns() < end) {
			int64_t t0 = now_ns();
			int fd = open(OTHER_DEVICE, O_RDONLY | O_CLOEXEC);

			if (fd >= 0) {
				int64_t took = now_ns() - t0;

				close(fd);
				if (took > longest)
					longest = took;
			}
			usleep(5000);
		}
		*worst = longest;
		_exit(0);
	}
	return pid;
}

/*
 * The UART board: against the controller peer on COM2 without its bridge
 * (served 0: "No Pelna GPIO found", no lines), or with the board server's
 * bridge and controller model (served 1), whose reset and direction lines
 * the model checks: the load's and the open's reset pulses held 100 ms at
 * least and 1200 ms at least from each release to the module's next
 * character, and no byte begun against the direction line.
 */
static void scenario_pelna_on(int served)
{
	enum { OPEN_CLOSE, OTHER, F4, F9, F16, F259, C260, C261, BAD, SILENT, LATENCY, KILL, RESET, DIRECTION, COUNT };
	static const char *const names[COUNT] = {
		"open-close",  "open-other-misc", "frame-4", "frame-9", "frame-16",    "frame-259", "command-260",
		"command-261", "bad-pointer",     "silent",  "latency", "kill-waiter", "reset",     "direction",
	};
	static char full[COUNT][48];
	const int count = served ? COUNT : RESET;
	struct scenario s[COUNT], setup, verdict;
	struct pelna p = {.fd = -1, .served = served};
	struct served_mark at_load = {0}, closed = {0}, at_open = {0};
	int64_t start, load_ns = 0, open_ns = 0, first_read_ns = 0, open_close_ns = 0, close_ns = 0, *other_worst;
	double access_us = 0;
	char held[160] = "";
	pid_t other = -1;
	int err;

	for (int i = 0; i < count; i++) {
		snprintf(full[i], sizeof(full[i]), "pelna-%s%s", served ? "served-" : "", names[i]);
		begin(&s[i], full[i]);
	}
	begin(&setup, "pelna");
	begin(&verdict, "pelna");

	if (serial_port_claimed())
		fail(&setup, "the kernel's 8250 driver holds 0x2F8");
	if (served && bridge_bar0(BRIDGE_PELNA) < 0)
		fail(&setup, "no 6300ESB bridge 8086:25a1 with an I/O BAR: the board server does not serve it");
	if (!setup.failed && served)
		served_script(&setup);
	if (setup.failed || set_board(&setup, "platform_is_pelna=1") != 0)
		goto out;
	start = now_ns();
	err = load_module("glent.ko", "");
	load_ns = now_ns() - start;
	if (err) {
		fail(&setup, "insmod glent.ko: %s", strerror(err));
		goto out;
	}
	if (load_ns < PELNA_RESET_MIN_NS)
		fail(&setup, "the load took %.3f s: no controller reset", load_ns / 1e9);
	if (served) {
		if (served_report(&p, &at_load) != 0)
			fail(&s[RESET], "the board server gave no report");
		else if (report_value(p.report, "resets") != 1)
			fail(&s[RESET], "the load pulsed the reset line not once: %s", p.report);
		else if (report_value(p.report, "held_min_ms") < 100)
			fail(&s[RESET], "the load held the controller in reset for less than 100 ms: %s", p.report);
		note(&s[RESET], "load: reset held %.1f ms", report_value(p.report, "held_min_ms"));
	}

	/* An open and a close with nothing between: the open's reset runs on,
	 * and puts one pulse on the reset line. */
	if (served) {
		long bar;

		access_us = gpio_access_us(&s[OPEN_CLOSE], BRIDGE_PELNA, &bar);
	}
	kmsg_mark();
	start = now_ns();
	p.fd = open(DEVICE, O_RDWR);
	if (p.fd < 0) {
		fail(&s[OPEN_CLOSE], "open: %s", strerror(errno));
	} else {
		int64_t closing = now_ns();

		if (close(p.fd) != 0)
			fail(&s[OPEN_CLOSE], "close: %s", strerror(errno));
		close_ns = now_ns() - closing;
		p.fd = -1;
	}
	open_close_ns = now_ns() - start;
	if (open_close_ns > OPEN_CLOSE_LIMIT_NS)
		fail(&s[OPEN_CLOSE], "an open and a close with no call between took %.3f s (close %.3f s)",
		     open_close_ns / 1e9, close_ns / 1e9);
	usleep(OPEN_CLOSE_PULSE_WAIT_US);
	expect_clean_log(&s[OPEN_CLOSE]);
	/* The pulse is timed by the server at the accesses that lower and
	 * raise the line, each a round trip: it may come out short by one. */
	if (served) {
		if (served_report(&p, &closed) != 0)
			fail(&s[OPEN_CLOSE], "the board server gave no report");
		else if (report_value(p.report, "resets") != 2 ||
			 report_value(p.report, "held_min_ms") < 100 - access_us / 1e3)
			fail(&s[OPEN_CLOSE],
			     "the open and the close did not hold the controller in reset once for 100 ms less an access (%.3f ms): %s",
			     access_us / 1e3, p.report);
		snprintf(held, sizeof(held),
			 "one reset pulse, held %.1f ms (at least 100 ms less an access, %.3f ms); ",
			 report_value(p.report, "held_min_ms"), access_us / 1e3);
	}

	/* Another misc device, opened over and over while /dev/glent is opened
	 * and its first read waits for the controller's reset. */
	other_worst = mmap(NULL, sizeof(*other_worst), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	err = load_module("minor3_holder.ko", "minor=255 name=glent-other");
	if (err || other_worst == MAP_FAILED) {
		fail(&s[OTHER], "the other misc device: %s", strerror(err ? err : errno));
	} else {
		*other_worst = -1;
		other = start_other_opener(other_worst);
		usleep(100000);
	}
	start = now_ns();
	p.fd = open(DEVICE, O_RDWR);
	open_ns = now_ns() - start;
	if (p.fd < 0) {
		fail(&setup, "open: %s", strerror(errno));
		goto out;
	}
	start = now_ns();
	if (read(p.fd, p.frame, sizeof(p.frame)) != 0)
		fail(&setup, "a read before any write did not return 0");
	first_read_ns = now_ns() - start;
	if (first_read_ns < PELNA_RESET_MIN_NS)
		fail(&setup, "the first read took %.3f s: no controller reset", first_read_ns / 1e9);
	note(&s[OPEN_CLOSE],
	     "open and close with no call between %.2f ms (close %.3f ms), no warning logged; %sthe next open's first read %.3f s (the rest of that reset, then its own)",
	     open_close_ns / 1e6, close_ns / 1e6, held, first_read_ns / 1e9);
	if (other > 0) {
		waitpid(other, NULL, 0);
		if (*other_worst < 0)
			fail(&s[OTHER], "no open of " OTHER_DEVICE " worked");
		else if (*other_worst > OTHER_OPEN_LIMIT_NS)
			fail(&s[OTHER],
			     "an open of " OTHER_DEVICE " took %.1f ms while " DEVICE " was opened (in %.3f s)",
			     *other_worst / 1e6, open_ns / 1e9);
		if (open_ns > OTHER_OPEN_LIMIT_NS)
			fail(&s[OTHER], "the open of " DEVICE " took %.3f s", open_ns / 1e9);
		note(&s[OTHER],
		     "open of " DEVICE
		     " %.2f ms, its first read %.3f s (the reset); opens of another misc device took at most %.2f ms meanwhile",
		     open_ns / 1e6, first_read_ns / 1e9, *other_worst / 1e6);
		if ((err = unload_module("minor3_holder")) != 0)
			fail(&s[OTHER], "rmmod of the other misc device: %s", strerror(err));
	}
	if (qemu_fifo_like_hardware() != 0)
		fail(&setup, "ioperm on the UART: %s", strerror(errno));
	if (served) {
		/* From here on every byte is judged against the direction line;
		 * what the controller said at its start-up is behind us. */
		if (served_report(&p, &p.mark) != 0)
			fail(&s[RESET], "the board server gave no report");
		else if (report_value(p.report, "resets") != 3 || report_value(p.report, "held_min_ms") < 100)
			fail(&s[RESET], "the open's first read did not hold the controller in reset for 100 ms: %s",
			     p.report);
		at_open = p.mark;
	}

	pelna_frame(&s[F4], &p, PELNA_FRAME_4);
	if (served) {
		/* The first character since the open's reset: the command of frame-4. */
		double quiet = report_value(p.report, "quiet_ms");

		if (quiet < 1200)
			fail(&s[RESET],
			     "the module sent %.1f ms after the controller's release, not 1200 ms at least: %s", quiet,
			     p.report);
		note(&s[RESET], ", open: reset held %.1f ms at least, first character %.1f ms after the release",
		     report_value(p.report, "held_min_ms"), quiet);
	}
	pelna_frame(&s[F9], &p, PELNA_FRAME_9);
	pelna_frame(&s[F16], &p, PELNA_FRAME_16);
	pelna_frame(&s[F259], &p, PELNA_FRAME_259);
	if (exchange(&s[C260], &p, PELNA_COMMAND_260) == 0)
		expect_frame(&s[C260], &p, PELNA_COMMAND_260);
	if (served)
		served_judge(&s[C260], &p, PELNA_COMMAND_260);
	note(&s[C260], "260-byte command arrived whole");
	pelna_refused(&s[C261], &s[BAD], &p);
	/* The next command is the first the controller sees after the refused calls. */
	if (exchange(&s[C261], &p, PELNA_AFTER_REFUSED) == 0)
		expect_frame(&s[C261], &p, PELNA_AFTER_REFUSED);
	if (served)
		served_judge(&s[C261], &p, PELNA_AFTER_REFUSED);
	if (s[C261].failed && !s[BAD].failed)
		fail(&s[BAD], "the exchange after the refused calls failed: %s", s[C261].why);
	if (!served) {
		pelna_silent(&s[SILENT], &s[LATENCY], &s[KILL], &p);
		pelna_verdict(&verdict, &p);
		expect_peer(&s[F4], &p, PELNA_FRAME_4);
		expect_peer(&s[F9], &p, PELNA_FRAME_9);
		expect_peer(&s[F16], &p, PELNA_FRAME_16);
		expect_peer(&s[F259], &p, PELNA_FRAME_259);
		expect_peer(&s[C260], &p, PELNA_COMMAND_260);
		expect_peer(&s[C261], &p, PELNA_AFTER_REFUSED);
		expect_peer(&s[BAD], &p, PELNA_AFTER_REFUSED);
		expect_peer(&s[SILENT], &p, PELNA_SILENT);
	} else if (served_command(&s[SILENT], "fault silent") == 0) {
		pelna_silent(&s[SILENT], &s[LATENCY], &s[KILL], &p);
		served_judge(&s[SILENT], &p, PELNA_SILENT);
		served_command(&s[SILENT], "fault none");
	}
	if (served) {
		double by_module = p.mark.by_module - at_open.by_module;
		double by_controller = p.mark.by_controller - at_open.by_controller;

		if (by_module != 0 || by_controller != 0)
			fail(&s[DIRECTION],
			     "%.0f bytes begun by the module while the line said receive, %.0f by the controller while it said send",
			     by_module, by_controller);
		note(&s[DIRECTION],
		     "no byte against the direction line in %.0f commands and %.0f frame bytes; %.0f bytes of the controller's own against it around the resets, before the first command",
		     p.mark.commands - at_open.commands, p.mark.sent - at_open.sent, at_open.by_controller);
	}
out:
	if (p.fd >= 0)
		close(p.fd);
	if (module_loaded("glent") && (err = unload_module("glent")) != 0)
		fail(&setup, "rmmod glent: %s", strerror(err));
	for (int i = 0; i < count; i++) {
		if (setup.failed)
			fail(&s[i], "%s", setup.why);
		if (verdict.failed)
			fail(&s[i], "%s", verdict.why);
		if (i == F4)
			note(&s[i], "; load %.2f s, open %.3f s, first read %.2f s", load_ns / 1e9, open_ns / 1e9,
			     first_read_ns / 1e9);
		report(&s[i]);
	}
}

static void scenario_pelna(void) { scenario_pelna_on(0); }
static void scenario_pelna_served(void) { scenario_pelna_on(1); }

/* ---- scenarios: the I2C board, served by the board server ------------------------ */

/*
 * qemu presents the board server's ICH9R bridge (8086:2916) with its GPIO
 * block as BAR 0; behind it the server runs the I2C bus, the controller at
 * 0x71 and the bus analyser of the simulated board, on the host's clock.
 * Each scenario clears the server's records first and reads its findings
 * after: every healthy transaction must have ended in a STOP with no timing
 * violation by the analyser.
 */
#define I2C_LATENCY_LIMIT_NS LATENCY_LIMIT_NS

struct sm_board {
	char report[1024];
};

static int sm_command(struct scenario *s, const char *line) { return bridge_command(s, BRIDGE_SM, line); }

static const char *sm_report(struct scenario *s, struct sm_board *b)
{
	if (board_command(BRIDGE_SM, "report", b->report, sizeof(b->report)) != 0) {
		fail(s, "the board server gave no report");
		b->report[0] = 0;
	}
	return b->report;
}

/* Bytes the master sends whose last bit is 1: the controller's ACK meets
 * each while the master still drives SDA high, until the ACK clock lets it
 * go (the handover the simulated host's link tests pin down). */
static long ones_at_the_end(const unsigned char *bytes, size_t len)
{
	long n = 0;

	for (size_t i = 0; i < len; i++)
		n += bytes[i] & 1;
	return n;
}

/* The analyser saw no violation, every transaction ended in a STOP, and the
 * only contention on SDA was one ACK handover after each byte the master
 * sent ending in 1 (sent: the address first). */
static void expect_healthy(struct scenario *s, struct sm_board *b, long transactions, const unsigned char *sent,
			   size_t len)
{
	const char *r = sm_report(s, b);

	if (report_value(r, "violations") != 0)
		fail(s, "the bus analyser found timing violations: %s", r);
	else if (report_value(r, "transactions") != transactions || report_value(r, "unfinished") != 0)
		fail(s, "the controller saw not %ld whole transactions: %s", transactions, r);
	else if (report_value(r, "nacked") != 0)
		fail(s, "a NACK on a healthy transaction: %s", r);
	else if (report_value(r, "contention") != 0)
		fail(s, "contention on SDA other than at an ACK handover: %s", r);
	else if (report_value(r, "handovers") != ones_at_the_end(sent, len))
		fail(s, "not one ACK handover for each of the %ld bytes sent ending in 1: %s",
		     ones_at_the_end(sent, len), r);
}

static void sm_write(struct scenario *s, struct sm_board *b, int fd, size_t len)
{
	/* On the wire: the address for a write, then the command. */
	unsigned char sent[1 + 260] = {0xE2};
	unsigned char *cmd = sent + 1;
	int64_t start;
	ssize_t n;

	for (size_t i = 0; i < len; i++)
		cmd[i] = (unsigned char)(i * 7 + 1);
	if (sm_command(s, "clear") != 0)
		return;
	kmsg_mark();
	start = now_ns();
	errno = 0;
	n = write(fd, cmd, len);
	start = now_ns() - start;
	if (n != 0)
		fail(s, "a %zu-byte write returned %zd (%s)", len, n, strerror(errno));
	expect_healthy(s, b, 1, sent, len + 1);
	if (report_value(b->report, "bytes") != (double)len)
		fail(s, "the controller took not %zu bytes: %s", len, b->report);
	/* Seconds of port accesses, each a round trip out of qemu, can hold
	 * off the guest's clocksource watchdog for the whole write; it then
	 * says it skipped a check.  That is qemu's timekeeping, not glent. */
	expect_clean_log_but(s, "clocksource: Long readout interval, skipping watchdog check");
	note(s, "%zu-byte write in one I2C transaction, ACKed, no timing violation, %.1f ms", len, start / 1e6);
}

/* A write that fails against a fault of the board; the fault goes again after. */
static void sm_fault(struct scenario *s, struct sm_board *b, int fd, const char *fault, const char *expect)
{
	char line[96];
	unsigned char buf[4];
	int64_t start;

	snprintf(line, sizeof(line), "fault %s", fault);
	if (sm_command(s, "clear") != 0 || sm_command(s, line) != 0)
		return;
	kmsg_mark();
	start = now_ns();
	errno = 0;
	if (write(fd, "\x01\x02\x03\x04", 4) != -1 || errno != EPERM)
		fail(s, "a write against %s gave %s, not EPERM", fault, strerror(errno));
	start = now_ns() - start;
	expect_log(s, "Glent Write Failed", LOG_CRIT);
	if (expect)
		expect_log(s, expect, LOG_WARNING);
	sm_report(s, b);
	if (report_value(b->report, "violations") != 0)
		fail(s, "the bus analyser found timing violations: %s", b->report);
	note(s, "write EPERM in %.1f ms, \"Glent Write Failed\"; %s", start / 1e6, b->report);
	sm_command(s, "fault none");
	/* The bus is the controller's again: the next exchange works. */
	errno = 0;
	if (write(fd, "\x05", 1) != 0 || read(fd, buf, sizeof(buf)) != 4)
		fail(s, "the exchange after the fault went failed: %s", strerror(errno));
}

/* A real-time task's lateness during a 260-byte write: the transaction
 * offers the CPU between bits, where SCL is low and a master may stretch
 * the clock, so on any kernel the task waits at most one bit's steps. */
static void sm_latency(struct scenario *s, int fd)
{
	unsigned char cmd[260];
	int64_t took;
	pid_t timer;
	ssize_t n;

	memset(cmd, 0x3C, sizeof(cmd));
	watch = mmap(NULL, sizeof(*watch), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (watch == MAP_FAILED) {
		fail(s, "mmap: %s", strerror(errno));
		return;
	}
	memset((void *)watch, 0, sizeof(*watch));
	timer = start_timer_task();
	usleep(200000);
	watch->idle_worst_late_ns = watch->worst_late_ns;
	watch->worst_late_ns = 0;
	watch->ticks = 0;
	took = now_ns();
	n = write(fd, cmd, sizeof(cmd));
	took = now_ns() - took;
	watch->stop = 1;
	waitpid(timer, NULL, 0);
	if (n != 0)
		fail(s, "the 260-byte write returned %zd (%s)", n, strerror(errno));
	else if (watch->setup_error)
		fail(s, "SCHED_FIFO: %s", strerror(watch->setup_error));
	else if (watch->worst_late_ns > I2C_LATENCY_LIMIT_NS)
		fail(s, "a SCHED_FIFO task with a 1 ms timer ran %.1f ms late during the %.3f s 260-byte write",
		     watch->worst_late_ns / 1e6, took / 1e9);
	note(s,
	     "a SCHED_FIFO task with a 1 ms timer ran at most %.2f ms late (%d ticks) during the %.3f s 260-byte write, %.2f ms in 200 ms before it",
	     watch->worst_late_ns / 1e6, watch->ticks, took / 1e9, watch->idle_worst_late_ns / 1e6);
	munmap((void *)watch, sizeof(*watch));
	watch = NULL;
}

/* A task that keeps the guest's one CPU busy, at the module's own priority. */
static pid_t start_cpu_hog(void)
{
	pid_t pid = fork();

	if (pid == 0)
		for (;;)
			;
	return pid;
}

/*
 * The longest low phase of SCL, which the module stretches wherever it gives
 * up the CPU with SCL low: on a voluntary-preemption kernel at its
 * rescheduling points, on PREEMPT_RT and lazy preemption wherever it is
 * preempted.  A task bound to the CPU (the guest has one) and the real-time
 * task with its 1 ms timer run beside a 260-byte write and then a read; the
 * served analyser gives each one's longest low phase.  Figures, with no
 * bound under qemu but the real-time task's 100 ms.
 */
static void sm_stretch(struct scenario *s, struct sm_board *b, int fd)
{
	unsigned char cmd[260], answer[4];
	double write_low = -1, read_low = -1;
	int64_t took_write = 0, took_read = 0;
	pid_t timer, hog;

	memset(cmd, 0x3C, sizeof(cmd));
	watch = mmap(NULL, sizeof(*watch), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (watch == MAP_FAILED) {
		fail(s, "mmap: %s", strerror(errno));
		return;
	}
	memset((void *)watch, 0, sizeof(*watch));
	timer = start_timer_task();
	hog = start_cpu_hog();
	usleep(200000);
	watch->worst_late_ns = 0;
	if (sm_command(s, "clear") == 0) {
		took_write = now_ns();
		errno = 0;
		if (write(fd, cmd, sizeof(cmd)) != 0)
			fail(s, "the 260-byte write returned not 0 (%s)", strerror(errno));
		took_write = now_ns() - took_write;
		write_low = report_value(sm_report(s, b), "scl_low_max_ms");
	}
	if (sm_command(s, "clear") == 0) {
		took_read = now_ns();
		errno = 0;
		if (read(fd, answer, sizeof(answer)) != 4)
			fail(s, "the read returned not 4 bytes (%s)", strerror(errno));
		took_read = now_ns() - took_read;
		read_low = report_value(sm_report(s, b), "scl_low_max_ms");
	}
	watch->stop = 1;
	kill(hog, SIGKILL);
	waitpid(hog, NULL, 0);
	waitpid(timer, NULL, 0);
	if (watch->setup_error)
		fail(s, "SCHED_FIFO: %s", strerror(watch->setup_error));
	else if (watch->worst_late_ns > I2C_LATENCY_LIMIT_NS)
		fail(s, "a SCHED_FIFO task with a 1 ms timer ran %.1f ms late beside a CPU-bound task",
		     watch->worst_late_ns / 1e6);
	if (!s->failed)
		note(s,
		     "beside a CPU-bound task: SCL low at most %.3f ms in the 260-byte write (%.3f s), %.3f ms in the read (%.1f ms); the SCHED_FIFO task late at most %.2f ms",
		     write_low, took_write / 1e9, read_low, took_read / 1e6, watch->worst_late_ns / 1e6);
	munmap((void *)watch, sizeof(*watch));
	watch = NULL;
}

static void sm_access_cost(struct scenario *s)
{
	long bar;
	double us = gpio_access_us(s, BRIDGE_SM, &bar);

	if (us >= 0)
		note(s, "GPIO block at 0x%lx (BAR 0, GPIOBASE alike): 2000 reads of GP_LVL, %.1f us each", bar, us);
}

static void scenario_sm_served(void)
{
	enum { LOAD, W1, W4, W260, READ, NACK, SDA, ABSENT, RESET, LATENCY, STRETCH, COST, COUNT };
	static const char *const names[COUNT] = {
		"sm-load",         "sm-write-1", "sm-write-4",       "sm-write-260", "sm-read",    "sm-nack",
		"sm-sda-held-low", "sm-absent",  "sm-held-in-reset", "sm-latency",   "sm-stretch", "sm-access-cost",
	};
	struct scenario s[COUNT];
	struct sm_board b;
	char dir[300];
	unsigned char buf[8];
	int64_t load_ns;
	int fd = -1, err;
	long bar;

	for (int i = 0; i < COUNT; i++)
		begin(&s[i], names[i]);
	bar = bridge_bar0(BRIDGE_SM);
	if (bridge_dir(BRIDGE_SM, dir, sizeof(dir)) != 0 || bar < 0) {
		fail(&s[LOAD], "no 8086:2916 bridge with a BAR 0 on the guest's PCI bus");
		goto out;
	}
	if (set_board(&s[LOAD], "platform_is_sm=1") != 0 || sm_command(&s[LOAD], "clear") != 0 ||
	    sm_command(&s[LOAD], "answers clear") != 0)
		goto out;
	kmsg_mark();
	load_ns = now_ns();
	err = load_module("glent.ko", "");
	load_ns = now_ns() - load_ns;
	if (err) {
		fail(&s[LOAD], "insmod glent.ko: %s", strerror(err));
		goto out;
	}
	if (kmsg_find("No Vask GPIO found", 0))
		fail(&s[LOAD], "the module found no GPIO block behind the served bridge");
	expect_clean_log(&s[LOAD]);
	sm_report(&s[LOAD], &b);
	if (report_value(b.report, "resets") != 1)
		fail(&s[LOAD], "the controller saw not one reset pulse at load: %s", b.report);
	else if (report_value(b.report, "reset_ms") < 0.1)
		fail(&s[LOAD], "the reset pulse was shorter than 100 us: %s", b.report);
	note(&s[LOAD],
	     "GPIOBASE from the bridge, block at 0x%lx; the load pulsed the reset on GPIO 4 (%.3f ms low), in %.1f ms",
	     bar, report_value(b.report, "reset_ms"), load_ns / 1e6);

	fd = open(DEVICE, O_RDWR);
	if (fd < 0) {
		fail(&s[LOAD], "open: %s", strerror(errno));
		goto out;
	}
	sm_write(&s[W1], &b, fd, 1);
	sm_write(&s[W4], &b, fd, 4);
	sm_write(&s[W260], &b, fd, 260);

	if (sm_command(&s[READ], "answer with 11 22 33 44") == 0 && sm_command(&s[READ], "clear") == 0) {
		memset(buf, 0xEE, sizeof(buf));
		errno = 0;
		if (read(fd, buf, sizeof(buf)) != 4)
			fail(&s[READ], "a read returned not 4 bytes (%s)", strerror(errno));
		else if (memcmp(buf, "\x11\x22\x33\x44\xEE", 5) != 0)
			fail(&s[READ], "the read gave %02x %02x %02x %02x, not 11 22 33 44", buf[0], buf[1], buf[2],
			     buf[3]);
		expect_healthy(&s[READ], &b, 1, (const unsigned char *)"\xE3", 1);
		note(&s[READ],
		     "a read of 8 gave the controller's 4 answer bytes in one I2C transaction, no timing violation");
		sm_command(&s[READ], "answers clear");
	}

	sm_fault(&s[NACK], &b, fd, "nack-at-byte:1", NULL);
	if (!s[NACK].failed && report_value(b.report, "nacked") != 1)
		fail(&s[NACK], "the controller NACKed no byte: %s", b.report);
	sm_fault(&s[SDA], &b, fd, "sda-held-low", "SDA held low");
	sm_fault(&s[ABSENT], &b, fd, "absent", NULL);
	sm_fault(&s[RESET], &b, fd, "held-in-reset", NULL);
	sm_latency(&s[LATENCY], fd);
	sm_stretch(&s[STRETCH], &b, fd);
	sm_access_cost(&s[COST]);
out:
	if (fd >= 0)
		close(fd);
	if (module_loaded("glent") && (err = unload_module("glent")) != 0)
		fail(&s[LOAD], "rmmod glent: %s", strerror(err));
	for (int i = 0; i < COUNT; i++) {
		if (i != LOAD && s[LOAD].failed)
			fail(&s[i], "%s", s[LOAD].why);
		report(&s[i]);
	}
}

/* ---- scenarios: both boards' flags, both bridges served --------------------------- */

/* The board server's report of one board, in buf; 0, or -1 with s failed. */
static int board_report(struct scenario *s, unsigned bridge, char *buf, size_t size)
{
	if (board_command(bridge, "report", buf, size) == 0)
		return 0;
	fail(s, "the board server gave no report for 8086:%04x", bridge);
	buf[0] = 0;
	return -1;
}

/*
 * Both flags on a machine with both bridges: each flag looks up its own
 * bridge and the last base found is kept.  The load brings the UART board
 * up between the two look-ups, so its reset pulse goes through the
 * 6300ESB's block; from then on the ICH9R's block carries every line, the
 * UART board's direction and reset included, and the 6300ESB's is never
 * touched again (the open's reset pulse never reaches the UART board's
 * controller).  A write is the UART exchange, a read the I2C controller's
 * answer.
 */
static void scenario_both(void)
{
	enum { LOAD, EXCHANGE, COUNT };
	static const char *const names[COUNT] = {"both-load", "both-write-read"};
	static const unsigned char cmd[] = {0xC1, 0x02};
	struct scenario s[COUNT];
	char sm[1024], pelna[1024];
	unsigned char buf[16];
	double esb_accesses = -1;
	ssize_t n;
	int fd = -1;

	for (int i = 0; i < COUNT; i++)
		begin(&s[i], names[i]);
	if (bridge_bar0(BRIDGE_SM) < 0 || bridge_bar0(BRIDGE_PELNA) < 0) {
		fail(&s[LOAD], "not both bridges (8086:2916 and 8086:25a1) with an I/O BAR on the guest's PCI bus");
		goto out;
	}
	if (sm_command(&s[LOAD], "clear") != 0 || sm_command(&s[LOAD], "answer with 11 22 33 44") != 0 ||
	    served_command(&s[LOAD], "clear") != 0 || served_command(&s[LOAD], "fault none") != 0 ||
	    served_command(&s[LOAD], "answers clear") != 0 || served_command(&s[LOAD], BOARD_SCRIPTED_GAP) != 0 ||
	    served_command(&s[LOAD], "answer c1 02 with a5 01 00 5a") != 0 ||
	    load_glent_on(&s[LOAD], "platform_is_pelna=1 platform_is_sm=1") != 0)
		goto out;
	expect_clean_log(&s[LOAD]);
	if (board_report(&s[LOAD], BRIDGE_SM, sm, sizeof(sm)) == 0 &&
	    board_report(&s[LOAD], BRIDGE_PELNA, pelna, sizeof(pelna)) == 0) {
		esb_accesses = report_value(pelna, "gpio_accesses");
		if (report_value(sm, "resets") != 1 || report_value(sm, "gpio_accesses") <= 0)
			fail(&s[LOAD], "the I2C controller saw not one reset pulse through the ICH9R's block: %s", sm);
		else if (report_value(pelna, "resets") != 1 || report_value(pelna, "held_min_ms") < 100)
			fail(&s[LOAD],
			     "the load's bring-up did not reset the UART controller through the 6300ESB's block: %s",
			     pelna);
		note(&s[LOAD],
		     "both bridges found; the load reset the UART controller through the 6300ESB's block (%.0f accesses), then the I2C controller through the ICH9R's (%.0f)",
		     esb_accesses, report_value(sm, "gpio_accesses"));
	}

	fd = open(DEVICE, O_RDWR);
	if (fd < 0) {
		fail(&s[EXCHANGE], "open: %s", strerror(errno));
		goto out;
	}
	errno = 0;
	if ((n = write(fd, cmd, sizeof(cmd))) != 0)
		fail(&s[EXCHANGE], "the write returned %zd (%s)", n, strerror(errno));
	memset(buf, 0xEE, sizeof(buf));
	if ((n = read(fd, buf, sizeof(buf))) != 4 || memcmp(buf, "\x11\x22\x33\x44", 4) != 0)
		fail(&s[EXCHANGE], "the read gave %zd bytes (%02x %02x %02x %02x), not the I2C answer 11 22 33 44", n,
		     buf[0], buf[1], buf[2], buf[3]);
	if (board_report(&s[EXCHANGE], BRIDGE_PELNA, pelna, sizeof(pelna)) == 0 &&
	    board_report(&s[EXCHANGE], BRIDGE_SM, sm, sizeof(sm)) == 0) {
		if (report_value(pelna, "commands") != 1 || report_value(pelna, "frame_len") != 4)
			fail(&s[EXCHANGE], "the UART controller did not answer the write's command: %s", pelna);
		else if (report_value(pelna, "gpio_accesses") != esb_accesses || report_value(pelna, "resets") != 1)
			fail(&s[EXCHANGE], "the 6300ESB's block was used after the load: %s", pelna);
		else if (report_value(sm, "transactions") != 1 || report_value(sm, "violations") != 0)
			fail(&s[EXCHANGE], "not one clean I2C transaction for the read: %s", sm);
		note(&s[EXCHANGE],
		     "the write was the UART exchange, the read the I2C controller's answer; the open's reset and the direction line went to the ICH9R's block: the UART controller saw no reset since the load, and its direction line said receive for %.0f of the module's bytes",
		     report_value(pelna, "direction_by_module"));
	}
out:
	if (fd >= 0)
		close(fd);
	unload_both(&s[LOAD]);
	for (int i = 0; i < COUNT; i++)
		report(&s[i]);
}

/* ---- scenarios: the kernel's own LPC and GPIO drivers on the served bridges ------ */

/* The driver bound to bridge 8086:device, in name; "" when none. */
static void bridge_driver(unsigned device, char *name, size_t size)
{
	char dir[300], path[400], link[256];
	ssize_t n;

	name[0] = 0;
	if (bridge_dir(device, dir, sizeof(dir)) != 0)
		return;
	snprintf(path, sizeof(path), "%s/driver", dir);
	n = readlink(path, link, sizeof(link) - 1);
	if (n <= 0)
		return;
	link[n] = 0;
	snprintf(name, size, "%s", strrchr(link, '/') ? strrchr(link, '/') + 1 : link);
}

/* The entries of /proc/ioports within the ports from..to (the BAR itself
 * and any claim in it), joined by "; ". */
static void ioports_in(unsigned long from, unsigned long to, char *out, size_t size)
{
	static char ports[16384];
	size_t used = 0;

	out[0] = 0;
	if (read_file("/proc/ioports", ports, sizeof(ports)) <= 0)
		return;
	for (char *line = strtok(ports, "\n"); line; line = strtok(NULL, "\n")) {
		unsigned long start, end;

		while (*line == ' ')
			line++;
		if (sscanf(line, "%lx-%lx", &start, &end) != 2 || start < from || end > to)
			continue;
		if (used < size)
			used += (size_t)snprintf(out + used, size - used, "%s%s", used ? "; " : "", line);
	}
}

/* The platform devices whose names begin with one of the MFD cells lpc_ich
 * can make, joined by " ". */
static void lpc_cells(char *out, size_t size)
{
	static const char *const cells[] = {"gpio_ich", "iTCO_wdt", "intel-spi"};
	DIR *d = opendir("/sys/bus/platform/devices");
	struct dirent *e;
	size_t used = 0;

	out[0] = 0;
	if (!d)
		return;
	while ((e = readdir(d)))
		for (size_t i = 0; i < sizeof(cells) / sizeof(cells[0]); i++)
			if (strncmp(e->d_name, cells[i], strlen(cells[i])) == 0 && used < size)
				used += (size_t)snprintf(out + used, size - used, "%s%s", used ? " " : "", e->d_name);
	closedir(d);
}

/* The kernel's messages since the mark that contain what, joined by "; ". */
static void log_lines_of(const char *what, char *out, size_t size)
{
	size_t used = 0;

	out[0] = 0;
	kmsg_collect();
	for (int i = 0; i < kmsg.count; i++)
		if (strstr(kmsg.rec[i].text, what) && used < size)
			used += (size_t)snprintf(out + used, size - used, "%s%s", used ? "; " : "", kmsg.rec[i].text);
}

/*
 * A Debian kernel loads lpc_ich for either bridge by its module alias, as
 * it would on the real board, and gpio_ich (where the kernel has it) for
 * the GPIO cell that lpc_ich makes.  What they bind and claim, and whether
 * glent on the I2C board still works beside them: the module asks the
 * bridge for GPIOBASE and drives the block's registers without claiming
 * the ports, so a claim by another driver does not stop it.
 */
static void scenario_lpc(void)
{
	enum { BIND, GPIO, GLENT, COUNT };
	static const char *const names[COUNT] = {"lpc-ich-bind", "lpc-ich-gpio-ich", "lpc-ich-glent"};
	struct scenario s[COUNT];
	char drv_sm[256], drv_pelna[256], text[512], ports[256], cells[128];
	long bar = bridge_bar0(BRIDGE_SM);
	struct sm_board b;
	unsigned char cmd[4] = {0x01, 0x08, 0x0F, 0x16}, sent[5] = {0xE2, 0x01, 0x08, 0x0F, 0x16};
	unsigned char buf[8] = {0};
	int fd = -1, err, gpio_ich = 0, gpio_skipped = 0;

	for (int i = 0; i < COUNT; i++)
		begin(&s[i], names[i]);
	if (bar < 0) {
		fail(&s[BIND], "no 8086:2916 bridge with an I/O BAR on the guest's PCI bus");
		goto out;
	}
	kmsg_mark();
	if ((err = load_module("lpc_ich.ko", "")) != 0) {
		fail(&s[BIND], "insmod lpc_ich.ko: %s", strerror(err));
		goto out;
	}
	bridge_driver(BRIDGE_SM, drv_sm, sizeof(drv_sm));
	bridge_driver(BRIDGE_PELNA, drv_pelna, sizeof(drv_pelna));
	log_lines_of("lpc_ich", text, sizeof(text));
	if (strcmp(drv_sm, "lpc_ich") != 0)
		fail(&s[BIND], "lpc_ich did not bind the ICH9R bridge (its driver: \"%s\"); log: %s", drv_sm, text);
	ioports_in((unsigned long)bar, (unsigned long)bar + 63, ports, sizeof(ports));
	lpc_cells(cells, sizeof(cells));
	note(&s[BIND], "lpc_ich binds 8086:2916%s; cells made: %s; claims in the GPIO block: %s; log: %s",
	     strcmp(drv_pelna, "lpc_ich") == 0 ? " and 8086:25a1" : ", not 8086:25a1", cells[0] ? cells : "none",
	     ports[0] ? ports : "none", text[0] ? text : "nothing");

	if ((err = load_module("gpio-ich.ko", "")) == ENOENT) {
		gpio_skipped = printf(
			"glent-test: SKIP lpc-ich-gpio-ich: no gpio_ich among this kernel's modules (built without CONFIG_GPIO_ICH)\n");
	} else if (err != 0) {
		fail(&s[GPIO], "insmod gpio-ich.ko: %s", strerror(err));
	} else {
		gpio_ich = 1;
		log_lines_of("gpio", text, sizeof(text));
		ioports_in((unsigned long)bar, (unsigned long)bar + 63, ports, sizeof(ports));
		note(&s[GPIO], "gpio_ich loaded; log: %s; I/O ports claimed: %s", text[0] ? text : "nothing",
		     ports[0] ? ports : "none");
	}

	/* glent on the I2C board, the kernel's drivers bound. */
	if (sm_command(&s[GLENT], "clear") != 0 || sm_command(&s[GLENT], "answer with 11 22 33 44") != 0 ||
	    load_glent_on(&s[GLENT], "platform_is_sm=1") != 0)
		goto out;
	expect_clean_log(&s[GLENT]);
	fd = open(DEVICE, O_RDWR);
	if (fd < 0) {
		fail(&s[GLENT], "open: %s", strerror(errno));
		goto out;
	}
	errno = 0;
	if (write(fd, cmd, sizeof(cmd)) != 0)
		fail(&s[GLENT], "a 4-byte write failed (%s)", strerror(errno));
	else {
		expect_healthy(&s[GLENT], &b, 1, sent, sizeof(sent));
		if (sm_command(&s[GLENT], "clear") == 0 && read(fd, buf, sizeof(buf)) != 4)
			fail(&s[GLENT], "a read returned not 4 bytes (%s)", strerror(errno));
		else if (memcmp(buf, "\x11\x22\x33\x44", 4) != 0)
			fail(&s[GLENT], "the read gave %02x %02x %02x %02x, not 11 22 33 44", buf[0], buf[1], buf[2],
			     buf[3]);
		else
			expect_healthy(&s[GLENT], &b, 1, (const unsigned char *)"\xE3", 1);
	}
	note(&s[GLENT],
	     "glent found GPIOBASE and wrote and read the I2C controller with lpc_ich%s bound, no timing violation",
	     gpio_ich ? " and gpio_ich" : "");
out:
	if (fd >= 0)
		close(fd);
	unload_both(&s[GLENT]);
	if (gpio_ich && (err = unload_module("gpio_ich")) != 0)
		fail(&s[GPIO], "rmmod gpio_ich: %s", strerror(err));
	if (module_loaded("lpc_ich") && (err = unload_module("lpc_ich")) != 0)
		fail(&s[BIND], "rmmod lpc_ich: %s", strerror(err));
	for (int i = 0; i < COUNT; i++) {
		if (i == GPIO && gpio_skipped && !s[i].failed)
			continue;
		report(&s[i]);
	}
}

/* ---- scenarios: installed with make install, loaded by modprobe ------------ */

/* Runs a program and gives its exit status, or -1. */
static int run_program(char *const argv[])
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		execv(argv[0], argv);
		_exit(127);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/*
 * The modules as make install left them under /lib/modules/<release>, with
 * depmod's tables: modprobe glent pulls in the board-flag module, and the
 * node that modules.devname lists (what the boot's static-nodes step makes)
 * loads both on its first open, through the kernel's request for
 * char-major-10-3.  The guest's modprobe is busybox's.
 */
static void scenario_modprobe(void)
{
	static char *const modprobe[] = {"/sbin/modprobe", "glent", NULL};
	struct scenario s, d;
	struct utsname u;
	char path[256], devname[4096];
	int rc, fd;

	begin(&s, "modprobe");
	begin(&d, "devname-autoload");
	uname(&u);
	if (unload_both(&s) != 0)
		goto out;
	kmsg_mark();
	rc = run_program(modprobe);
	if (rc != 0)
		fail(&s, "modprobe glent exited with %d", rc);
	else if (!module_loaded("board_flags") || !module_loaded("glent"))
		fail(&s, "after modprobe glent: board_flags %s, glent %s",
		     module_loaded("board_flags") ? "loaded" : "missing",
		     module_loaded("glent") ? "loaded" : "missing");
	else
		expect_device(&s);
	/* Where modules_install compresses (6.12), busybox's modprobe first hands
	 * the kernel the compressed file, which it refuses with this line, and
	 * then loads what it unpacked itself. */
	expect_clean_log_but(&s, "Invalid ELF header magic");
	unload_both(&s);
	note(&s, "modprobe glent loaded board_flags and glent from /lib/modules/%s", u.release);

	snprintf(path, sizeof(path), "/lib/modules/%s/modules.devname", u.release);
	if (read_file(path, devname, sizeof(devname)) < 0 || !strstr(devname, "\nglent glent c10:3\n")) {
		fail(&d, "%s has no line \"glent glent c10:3\"", path);
		goto out;
	}
	unlink(DEVICE);
	if (mknod(DEVICE, S_IFCHR | 0600, makedev(MISC_MAJOR, GLENT_MINOR)) != 0) {
		fail(&d, "mknod " DEVICE ": %s", strerror(errno));
		goto out;
	}
	fd = open(DEVICE, O_RDWR);
	if (fd < 0)
		fail(&d, "the first open of " DEVICE " did not load the module: %s", strerror(errno));
	else if (!module_loaded("glent") || !module_loaded("board_flags"))
		fail(&d, "the open succeeded but glent is not listed as loaded");
	if (fd >= 0)
		close(fd);
	unload_both(&d);
	unlink(DEVICE);
	note(&d, "modules.devname lists glent c10:3; the first open of the node loaded board_flags and glent");
out:
	report(&s);
	report(&d);
}

/* ---- scenario: qemu's machine reset, with the boards served ---------------------- */

/*
 * The guest's reboot, with qemu's -no-reboot off, is qemu's system_reset:
 * it resets each served bridge (DEVICE_RESET, which the board server counts
 * as device_resets, one of them at qemu's start) and runs the firmware
 * again, which places BAR 0 anew.  The first boot, once its other groups
 * are done, says where the GPIO blocks were and reboots; the next one, which
 * the count tells, must find each bridge's GPIOBASE following BAR 0 again
 * and the module the I2C board's block behind it, with a healthy write and
 * read.  The host takes the pass only after the first boot's line.
 */
#define ICH_GPIOBASE 0x48
#define ESB_GPIOBASE 0x58

static const struct {
	unsigned device;
	unsigned gpiobase;
} served_bridges[] = {{BRIDGE_SM, ICH_GPIOBASE}, {BRIDGE_PELNA, ESB_GPIOBASE}};

static long device_resets(unsigned bridge)
{
	char r[1024];

	return board_command(bridge, "report", r, sizeof(r)) == 0 ? (long)report_value(r, "device_resets") : -1;
}

static int rebooted(void) { return device_resets(BRIDGE_SM) > 1; }

/* The end of the first boot: its records, then the reboot, which does not return. */
static void reboot_machine(void)
{
	printf("glent-test: rebooting: GPIO blocks at 0x%lx (8086:2916) and 0x%lx (8086:25a1), each bridge reset %ld time(s)\n",
	       bridge_bar0(BRIDGE_SM), bridge_bar0(BRIDGE_PELNA), device_resets(BRIDGE_SM));
	printf("glent-test: tainted %ld\n", tainted());
	dump_kernel_log();
	fflush(stdout);
	reboot(RB_AUTOBOOT);
	printf("glent-test: FAIL served-reboot: reboot: %s\n", strerror(errno));
}

static void scenario_reboot_after(void)
{
	struct scenario s;
	struct sm_board b;
	unsigned char buf[4];
	long resets[2], gpiobase[2];
	int fd = -1, err;

	begin(&s, "served-reboot");
	for (int i = 0; i < 2; i++) {
		long bar = bridge_bar0(served_bridges[i].device);

		gpiobase[i] = bridge_config(served_bridges[i].device, served_bridges[i].gpiobase);
		resets[i] = device_resets(served_bridges[i].device);
		if (bar < 0 || gpiobase[i] != (bar | 1))
			fail(&s, "8086:%04x after the reset: GPIOBASE 0x%lx, BAR 0 at 0x%lx", served_bridges[i].device,
			     gpiobase[i], bar);
		if (resets[i] < 2)
			fail(&s, "8086:%04x reset %ld time(s), not at qemu's start and at the reboot",
			     served_bridges[i].device, resets[i]);
	}
	if (s.failed || set_board(&s, "platform_is_sm=1") != 0 || sm_command(&s, "clear") != 0 ||
	    sm_command(&s, "answers clear") != 0)
		goto out;
	kmsg_mark();
	if ((err = load_module("glent.ko", "")) != 0) {
		fail(&s, "insmod glent.ko: %s", strerror(err));
		goto out;
	}
	if (kmsg_find("No Vask GPIO found", 0) || kmsg_find("unreadable", 0))
		fail(&s, "the module found no GPIO block behind the served bridge after the reset");
	fd = open(DEVICE, O_RDWR);
	if (fd < 0) {
		fail(&s, "open: %s", strerror(errno));
		goto out;
	}
	note(&s,
	     "after qemu's machine reset (the bridges reset %ld and %ld times since qemu started) GPIOBASE 0x%lx and "
	     "0x%lx follow BAR 0 again, and glent found the I2C board's block: ",
	     resets[0], resets[1], gpiobase[0], gpiobase[1]);
	sm_write(&s, &b, fd, 4);
	if (sm_command(&s, "answer with 11 22 33 44") == 0 && sm_command(&s, "clear") == 0) {
		if (read(fd, buf, sizeof(buf)) != 4 || memcmp(buf, "\x11\x22\x33\x44", 4) != 0)
			fail(&s, "the read after the reset gave not 11 22 33 44 (%s)", strerror(errno));
		expect_healthy(&s, &b, 1, (const unsigned char *)"\xE3", 1);
		note(&s, "; the answer read back in one healthy transaction");
	}
out:
	if (fd >= 0)
		close(fd);
	if (module_loaded("glent") && (err = unload_module("glent")) != 0)
		fail(&s, "rmmod glent: %s", strerror(err));
	report(&s);
}

/* ---- the scenario files, run by glentctl (scenario_files.c) -------------------- */

static void scenario_files(void)
{
	static char *const files[] = {"/bin/glent-files", "/lib/glent", "/lib/glent/scenarios", NULL};
	int rc;

	fflush(stdout);
	rc = run_program(files);
	if (rc != 0)
		printf("glent-test: FAIL files: glent-files exited with %d\n", rc);
}

/* ---- main ---------------------------------------------------------------------- */

static const struct {
	const char *group;
	void (*run)(void);
} groups[] = {
	{"neither", scenario_neither},     {"minor-taken", scenario_minor_taken},
	{"cycles", scenario_cycles},       {"sm", scenario_sm},
	{"sm-served", scenario_sm_served}, {"modprobe", scenario_modprobe},
	{"pelna", scenario_pelna},         {"pelna-served", scenario_pelna_served},
	{"both", scenario_both},           {"lpc", scenario_lpc},
	{"files", scenario_files},
};

static int run(const char *dir, const char *list)
{
	char wanted[256];
	char *group, *save = NULL;
	const int reboot_asked = strstr(list, "reboot") != NULL;

	module_dir = dir;
	if (reboot_asked && rebooted()) {
		scenario_reboot_after();
		goto done;
	}
	snprintf(wanted, sizeof(wanted), "%s", list);
	for (group = strtok_r(wanted, ",", &save); group; group = strtok_r(NULL, ",", &save)) {
		size_t i;

		if (strcmp(group, "reboot") == 0)
			continue;
		for (i = 0; i < sizeof(groups) / sizeof(groups[0]); i++)
			if (strcmp(group, groups[i].group) == 0)
				break;
		if (i == sizeof(groups) / sizeof(groups[0])) {
			printf("glent-test: FAIL %s: no such scenario group\n", group);
			continue;
		}
		groups[i].run();
	}
	if (reboot_asked)
		reboot_machine();
done:
	printf("glent-test: tainted %ld\n", tainted());
	dump_kernel_log();
	printf("glent-test: done\n");
	fflush(stdout);
	return 0;
}

static int end_machine(int words, char **word)
{
	if (ioperm(DEBUG_EXIT_PORT, 4, 1) != 0 || ioperm(DEBUGCON_PORT, 1, 1) != 0) {
		perror("ioperm");
		return 1;
	}
	for (int i = 0; i < words; i++) {
		for (const char *c = word[i]; *c; c++)
			outb(*c, DEBUGCON_PORT);
		outb(i + 1 < words ? ' ' : '\n', DEBUGCON_PORT);
	}
	outb(DEBUG_EXIT_DONE, DEBUG_EXIT_PORT);
	return 1; /* not reached when the exit device is there */
}

/* The virtual board: the flags of board (sm, pelna, both or none), then glent.ko. */
static int load_for_board(const char *dir, const char *board)
{
	const char *flags = strcmp(board, "sm") == 0      ? "platform_is_sm=1"
			    : strcmp(board, "pelna") == 0 ? "platform_is_pelna=1"
			    : strcmp(board, "both") == 0  ? "platform_is_pelna=1 platform_is_sm=1"
							  : "";
	int err;

	module_dir = dir;
	if ((err = load_module("board_flags.ko", flags)) != 0 || (err = load_module("glent.ko", "")) != 0) {
		printf("glent-board: loading the modules with \"%s\": %s\n", flags, strerror(err));
		return 1;
	}
	printf("glent-board: glent loaded on the %s board (board_flags %s)\n", board,
	       *flags ? flags : "with neither flag");
	return 0;
}

/* The board server's test register from the shell of the virtual board:
 * one line to the board behind the bridge of board (sm or pelna), its reply
 * printed; 0 when the line worked, 1 when the server refused it, 2 when
 * there is no such bridge. */
static int register_line(const char *board, const char *line)
{
	char reply[1024];
	unsigned bridge = strcmp(board, "sm") == 0 ? BRIDGE_SM : BRIDGE_PELNA;
	int rc;

	if (strcmp(board, "sm") != 0 && strcmp(board, "pelna") != 0) {
		fprintf(stderr, "glent-guest: no board %s (sm or pelna)\n", board);
		return 2;
	}
	rc = board_command(bridge, line, reply, sizeof(reply));
	if (rc < 0) {
		fprintf(stderr, "glent-guest: no served bridge 8086:%04x\n", bridge);
		return 2;
	}
	if (reply[0])
		printf("%s\n", reply);
	return rc;
}

int main(int argc, char **argv)
{
	if (argc == 4 && strcmp(argv[1], "run") == 0)
		return run(argv[2], argv[3]);
	if (argc == 4 && strcmp(argv[1], "register") == 0)
		return register_line(argv[2], argv[3]);
	if (argc == 4 && strcmp(argv[1], "board") == 0)
		return load_for_board(argv[2], argv[3]);
	if (argc >= 2 && strcmp(argv[1], "exit") == 0)
		return end_machine(argc - 2, argv + 2);
	fprintf(stderr,
		"usage: %s run MODULE_DIR GROUPS | board MODULE_DIR BOARD | register sm|pelna LINE | exit [WORD...]\n",
		argv[0]);
	return 2;
}
