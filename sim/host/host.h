// SPDX-License-Identifier: MIT OR GPL-2.0
// The simulated host: a stand-in for the kernel that the module runs in.
//
// One Host at a time is current; the module's kernel services (glent/kernel.h)
// act on it.  It is a Machine (the virtual clock, the port bus, the PCI bus
// and the trace, which board models attach themselves to) with the kernel
// around it: the kernel log, user memory, the misc registry, the file table
// and the module loader, and it sets the board flags.
#pragma once

#include "sim/host/kernel_objects.h"
#include "sim/host/machine.h"
#include "sim/host/printk_log.h"
#include "sim/host/user_memory.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {

enum class WaitKind : std::uint8_t { busy, sleep };

struct Wait {
	Nanos time; // when it began
	WaitKind kind;
	Nanos length;
};

// The host kernel's board flags, as the module reads them at load: nonzero
// marks the board of that type.
struct BoardFlags {
	int pelna = 0;
	int sm = 0;
};

class Host : public Machine {
public:
	Host();
	~Host();
	Host(const Host &) = delete;
	Host &operator=(const Host &) = delete;

	static Host &current();
	static bool exists();

	PrintkLog log;
	UserMemory user;
	MiscRegistry misc;
	ModuleLoader loader;
	// The module's work item and its kernel thread (workqueue.h).
	Workqueue work{clock};
	FileTable files{misc, loader, work, clock};
	// The limit of the module's rate-limited lines (glent_printk_ratelimited).
	RateLimit log_limit;

	// The host kernel's board flags, as the module reads them.
	void set_board(BoardFlags flags);

	// Module objects are found by name in $GLENT_MODULE_DIR, else in modules/
	// beside the simulated host's own library (build/modules in the build
	// tree, lib/glent/modules when installed).
	static std::string module_dir();
	static std::string module_path(const std::string &name);
	int load(const std::string &name = "glent");
	int unload();

	// User space's view, for tests and tools.
	int open() { return files.open(3); }
	int close(int fd) { return files.close(fd); }
	glent_ssize_t read(int fd, const UserBuffer &buf) { return read(fd, buf, buf.size()); }
	glent_ssize_t read(int fd, const UserBuffer &buf, glent_size_t len) { return files.read(fd, buf.data(), len); }
	glent_ssize_t write(int fd, const std::vector<std::uint8_t> &bytes);
	glent_ssize_t write(int fd, const UserBuffer &buf, glent_size_t len)
	{
		return files.write(fd, buf.data(), len);
	}
	// A read of no bytes: it waits for what the open set going (on the UART
	// board the bring-up in the module's work item: the UART set up, the
	// controller reset), and does nothing else.
	glent_ssize_t settle(int fd);
	// Lets the clock run until the module's work item is done, as a board
	// left alone would: neither pending nor under way.
	void finish_work();

	// The module's lock (a kernel mutex on a real kernel).  An interruptible
	// wait takes a free lock at once, as the kernel's fast path does, and
	// gives up with -GLENT_ERESTARTSYS when a signal is pending for the
	// waiting task (a thread here), already or while it waits.  A task that
	// waits for the lock while the kernel thread holds it and waits itself
	// (asleep) lets the clock run until the thread lets go; the thread,
	// waiting for a lock that a task holds, runs again once it is free.
	void lock();
	int lock_interruptible();
	void unlock();
	// The check a kernel's lockdep makes: the calling task (thread) holds the
	// lock.  One that does not is a fault of the module: std::logic_error,
	// which ends the program from inside the module's code.
	void assert_lock_held();
	std::uint64_t lock_checks() const { return lock_checks_; }
	std::uint64_t lock_taken() const { return lock_taken_; }
	bool lock_held() const { return lock_held_; }
	// Blocks until some task waits for the lock while another holds it.
	void wait_for_lock_waiter();

	// Signals, as far as the lock sees them: pending for a task until cleared.
	void signal(std::thread::id task);
	void clear_signal(std::thread::id task);
	std::uint64_t lock_interrupted() const { return lock_interrupted_; }

	// The module's rescheduling points, the virtual time of each (kept while recording_waits).
	void cond_resched();
	const std::vector<Nanos> &resched_points() const { return resched_points_; }
	// How long another task keeps the CPU at each rescheduling point, the
	// clock running on meanwhile: 0, none is due (the default).  Neither a
	// busy-wait nor a sleep of the module's, so not among its waits.
	Nanos resched_delay = 0;

	// Waits the module made, in order (kept while recording_waits).
	void busy_wait(Nanos dt);
	void sleep(Nanos dt);
	const std::vector<Wait> &waits() const { return waits_; }
	void clear_waits()
	{
		waits_.clear();
		resched_points_.clear();
	}
	bool recording_waits = true;

	// Called after the clock has passed each sleep: what other processes do
	// while the module sleeps.
	std::function<void(Nanos length)> on_sleep;

private:
	int take_lock(bool interruptible);
	bool lock_free();

	std::mutex lock_state_;
	std::condition_variable lock_changed_;
	std::set<std::thread::id> signalled_;
	int lock_waiters_ = 0;
	std::uint64_t lock_taken_ = 0;
	std::uint64_t lock_interrupted_ = 0;
	bool lock_held_ = false;
	std::thread::id lock_owner_;
	std::uint64_t lock_checks_ = 0;
	std::vector<Wait> waits_;
	std::vector<Nanos> resched_points_;
};

} // namespace sim
