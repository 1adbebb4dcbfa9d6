// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The kernel test's program inside the guest: loads glent.ko into the booted
 * kernel in each board setting, works /dev/glent, and prints one line per
 * scenario ("glent-test: PASS|FAIL <name>: <detail>") for the host to collect.
 *
 *   glent-guest run MODULE_DIR GROUPS   GROUPS: comma-separated, from neither,
 *                                       minor-taken, cycles, sm, modprobe, pelna,
 *                                       files (glent-files, scenario_files.c)
 *   glent-guest exit                    ends the machine through qemu's debug-exit port
 *
 * Modules are loaded and removed with the system calls themselves, so that
 * each check sees the kernel's own error code.  The kernel log is read from
 * /dev/kmsg, whose records carry each line's level.
 */
#define _GNU_SOURCE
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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "guest_modules.h"
#include "pelna_script.h"

#define DEVICE "/dev/glent"
#define MISC_MAJOR 10
#define GLENT_MINOR 3

/* qemu's isa-debug-exit: a write of v ends qemu with status (v << 1) | 1. */
#define DEBUG_EXIT_PORT 0xf4
#define DEBUG_EXIT_DONE 0x10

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
/* An open and a close with no call between: no controller reset in either. */
#define OPEN_CLOSE_LIMIT_NS 100000000LL
#define OTHER_DEVICE "/dev/glent-other"

static const char *module_dir;

/* ---- results --------------------------------------------------------- */

struct scenario {
	const char *name;
	int failed;
	char why[768];
	char detail[256];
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

static int64_t timespec_ns(const struct timespec *ts)
{
	return (int64_t)ts->tv_sec * 1000000000LL + ts->tv_nsec;
}

static int64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return timespec_ns(&ts);
}

/* ---- modules ----------------------------------------------------------- */

static int load_module(const char *file, const char *params)
{
	return load_module_file(module_dir, file, params);
}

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

static long tainted(void)
{
	return read_number("/proc/sys/kernel/tainted");
}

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

static struct kmsg kmsg = { .fd = -1 };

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
	static const char *const trouble[] = { "Call Trace", "BUG", "WARNING", "Oops",
					       "general protection", "refcount_t", "leak" };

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

static void expect_clean_log(struct scenario *s)
{
	expect_clean_log_but(s, NULL);
}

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
		fail(s, DEVICE " is not character device 10:3 (mode %o, %u:%u)", st.st_mode,
		     major(st.st_rdev), minor(st.st_rdev));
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
		fail(&s, "a second open from another process gave %s, not EBUSY",
		     err > 0 ? strerror(err) : "success");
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
		fail(&s, "insmod glent.ko with minor 3 taken gave %s, not EBUSY",
		     err ? strerror(err) : "success");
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
	note(&s, "%d load/open/write/read/close/unload cycles, log clean, module count back to %d",
	     i, modules_before);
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
	int64_t write_ns; /* how long the last write (the whole exchange) took */
	uint8_t peer[PELNA_STEPS]; /* the peer's verdict per step */
	char peer_text[256];
	int have_verdict;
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

		fail(s, "write of the %u-byte command returned %zd (%s); %s", st->cmd_len, n,
		     strerror(e), link_log());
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
			fail(s, "frame byte %u is 0x%02x, not 0x%02x", i, p->frame[i],
			     pelna_frame_byte(step, i, len));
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
		fail(s, "the controller never saw the %s command (%s)", pelna_steps[step].name,
		     p->peer_text);
	else if (p->peer[step] != PELNA_STEP_OK)
		fail(s, "controller: %s", peer_finding(p, step));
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
			fail(s, "a read of %u bytes for the %u-byte frame did not fail with EPERM",
			     len - 1, len);
	}
	note(s, "%u-byte frame read back whole, %u flow-control bytes, %u-byte command; the write took %.2f ms",
	     len, (len - 1) / PELNA_WINDOW, pelna_steps[step].cmd_len, p->write_ns / 1e6);
}

/* What a read returns now: the stored answer. */
static ssize_t read_stored(struct pelna *p, unsigned char *buf, size_t size)
{
	return read(p->fd, buf, size);
}

static void expect_unchanged(struct scenario *s, struct pelna *p, const unsigned char *before,
			     ssize_t before_len, const char *after)
{
	unsigned char now[PELNA_MAX_COMMAND + 1];
	ssize_t n = read_stored(p, now, sizeof(now));

	if (n != before_len || (n > 0 && memcmp(now, before, (size_t)n) != 0))
		fail(s, "after %s a read gave %zd bytes, not the %zd-byte answer stored before", after,
		     n, before_len);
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
		struct sched_param sp = { .sched_priority = 50 };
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
		static const unsigned char cmd[] = { 0xEE };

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
		fail(s, "a write the controller never answered returned %zd (%s), not EPERM", n,
		     strerror(errno));
	expect_log(s, "Glent Write Failed", LOG_CRIT);
	if (took < PELNA_SILENT_MIN_NS || took > PELNA_SILENT_MAX_NS)
		fail(s, "the failed write took %.3f s, not about 1.45 s", took / 1e9);
	note(s, "write failed with EPERM after %.3f s, \"Glent Write Failed\" at critical level",
	     took / 1e9);

	if (watch->setup_error)
		fail(lat, "SCHED_FIFO: %s", strerror(watch->setup_error));
	else if (watch->ticks == 0)
		fail(lat, "the real-time task never ran during the %.3f s write", took / 1e9);
	else if (watch->worst_late_ns > LATENCY_LIMIT_NS)
		fail(lat, "a SCHED_FIFO task with a 1 ms timer ran %.1f ms late during the %.3f s write",
		     watch->worst_late_ns / 1e6, took / 1e9);
	note(lat, "a SCHED_FIFO task with a 1 ms timer ran at most %.2f ms late (%d ticks) during the %.3f s silent write, %.2f ms in 200 ms before it",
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
	snprintf(p->peer_text, sizeof(p->peer_text), "%.*s",
		 (int)(p->frame_len - 4 - PELNA_STEPS), (const char *)p->frame + 3 + PELNA_STEPS);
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

	return read_file("/proc/ioports", ports, sizeof(ports)) > 0 &&
	       strstr(ports, "02f8-02ff : serial") != NULL;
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

static void scenario_pelna(void)
{
	enum { OPEN_CLOSE, OTHER, F4, F9, F16, F259, C260, C261, BAD, SILENT, LATENCY, KILL, COUNT };
	static const char *const names[COUNT] = {
		"pelna-open-close", "pelna-open-other-misc", "pelna-frame-4", "pelna-frame-9",
		"pelna-frame-16", "pelna-frame-259", "pelna-command-260", "pelna-command-261",
		"pelna-bad-pointer", "pelna-silent", "pelna-latency", "pelna-kill-waiter",
	};
	struct scenario s[COUNT], setup, verdict;
	struct pelna p = { .fd = -1 };
	int64_t start, load_ns = 0, open_ns = 0, first_read_ns = 0, open_close_ns = 0, close_ns = 0, *other_worst;
	pid_t other = -1;
	int err;

	for (int i = 0; i < COUNT; i++)
		begin(&s[i], names[i]);
	begin(&setup, "pelna");
	begin(&verdict, "pelna");

	if (serial_port_claimed())
		fail(&setup, "the kernel's 8250 driver holds 0x2F8");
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

	/* An open and a close with nothing between: the close has no reset to do. */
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
	expect_clean_log(&s[OPEN_CLOSE]);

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
	note(&s[OPEN_CLOSE], "open and close with no call between %.2f ms (close %.3f ms), no warning logged; the next open's first read %.3f s (the reset)",
	     open_close_ns / 1e6, close_ns / 1e6, first_read_ns / 1e9);
	if (other > 0) {
		waitpid(other, NULL, 0);
		if (*other_worst < 0)
			fail(&s[OTHER], "no open of " OTHER_DEVICE " worked");
		else if (*other_worst > OTHER_OPEN_LIMIT_NS)
			fail(&s[OTHER], "an open of " OTHER_DEVICE " took %.1f ms while " DEVICE " was opened (in %.3f s)",
			     *other_worst / 1e6, open_ns / 1e9);
		if (open_ns > OTHER_OPEN_LIMIT_NS)
			fail(&s[OTHER], "the open of " DEVICE " took %.3f s", open_ns / 1e9);
		note(&s[OTHER], "open of " DEVICE " %.2f ms, its first read %.3f s (the reset); opens of another misc device took at most %.2f ms meanwhile",
		     open_ns / 1e6, first_read_ns / 1e9, *other_worst / 1e6);
		if ((err = unload_module("minor3_holder")) != 0)
			fail(&s[OTHER], "rmmod of the other misc device: %s", strerror(err));
	}
	if (qemu_fifo_like_hardware() != 0)
		fail(&setup, "ioperm on the UART: %s", strerror(errno));

	pelna_frame(&s[F4], &p, PELNA_FRAME_4);
	pelna_frame(&s[F9], &p, PELNA_FRAME_9);
	pelna_frame(&s[F16], &p, PELNA_FRAME_16);
	pelna_frame(&s[F259], &p, PELNA_FRAME_259);
	if (exchange(&s[C260], &p, PELNA_COMMAND_260) == 0)
		expect_frame(&s[C260], &p, PELNA_COMMAND_260);
	note(&s[C260], "260-byte command arrived whole");
	pelna_refused(&s[C261], &s[BAD], &p);
	/* The next command is the first the controller sees after the refused calls. */
	if (exchange(&s[C261], &p, PELNA_AFTER_REFUSED) == 0)
		expect_frame(&s[C261], &p, PELNA_AFTER_REFUSED);
	if (s[C261].failed && !s[BAD].failed)
		fail(&s[BAD], "the exchange after the refused calls failed: %s", s[C261].why);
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
out:
	if (p.fd >= 0)
		close(p.fd);
	if (module_loaded("glent") && (err = unload_module("glent")) != 0)
		fail(&setup, "rmmod glent: %s", strerror(err));
	for (int i = 0; i < COUNT; i++) {
		if (setup.failed)
			fail(&s[i], "%s", setup.why);
		if (verdict.failed)
			fail(&s[i], "%s", verdict.why);
		if (i == F4)
			note(&s[i], "; load %.2f s, open %.3f s, first read %.2f s", load_ns / 1e9,
			     open_ns / 1e9, first_read_ns / 1e9);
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
	static char *const modprobe[] = { "/sbin/modprobe", "glent", NULL };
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

/* ---- the scenario files, run by glentctl (scenario_files.c) -------------------- */

static void scenario_files(void)
{
	static char *const files[] = { "/bin/glent-files", "/lib/glent", "/lib/glent/scenarios", NULL };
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
	{ "neither", scenario_neither },
	{ "minor-taken", scenario_minor_taken },
	{ "cycles", scenario_cycles },
	{ "sm", scenario_sm },
	{ "modprobe", scenario_modprobe },
	{ "pelna", scenario_pelna },
	{ "files", scenario_files },
};

static int run(const char *dir, const char *list)
{
	char wanted[256];
	char *group, *save = NULL;

	module_dir = dir;
	snprintf(wanted, sizeof(wanted), "%s", list);
	for (group = strtok_r(wanted, ",", &save); group; group = strtok_r(NULL, ",", &save)) {
		size_t i;

		for (i = 0; i < sizeof(groups) / sizeof(groups[0]); i++)
			if (strcmp(group, groups[i].group) == 0)
				break;
		if (i == sizeof(groups) / sizeof(groups[0])) {
			printf("glent-test: FAIL %s: no such scenario group\n", group);
			continue;
		}
		groups[i].run();
	}
	printf("glent-test: tainted %ld\n", tainted());
	dump_kernel_log();
	printf("glent-test: done\n");
	fflush(stdout);
	return 0;
}

static int end_machine(void)
{
	if (ioperm(DEBUG_EXIT_PORT, 4, 1) != 0) {
		perror("ioperm");
		return 1;
	}
	outb(DEBUG_EXIT_DONE, DEBUG_EXIT_PORT);
	return 1; /* not reached when the exit device is there */
}

int main(int argc, char **argv)
{
	if (argc == 4 && strcmp(argv[1], "run") == 0)
		return run(argv[2], argv[3]);
	if (argc == 2 && strcmp(argv[1], "exit") == 0)
		return end_machine();
	fprintf(stderr, "usage: %s run MODULE_DIR GROUPS | exit\n", argv[0]);
	return 2;
}
