// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/host/host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <stdexcept>
#include <string>

extern "C" {
// Stands in for the kernel under the module: the extern "C" functions at the end find the one live
// Host through a file-level pointer and pass each call to its ports, PCI, log, work, user memory
// or lock. The two board flags are globals of the process, which the Host clears when it is built
// and set_board fills in. Waits become virtual time on the host's clock, while the module's lock
// is modelled with real threads, a mutex and a condition variable. A Host must therefore exist
// before module code calls in, and stay until that code is done.
int platform_is_pelna;
int platform_is_sm;
}

namespace sim {

namespace {
Host *g_current = nullptr;
}

Host::Host()
{
	// Throwing before the pointer is set leaves the first host current, since the destructor does
	// not run for an object whose constructor threw.
	if (g_current)
		throw std::logic_error("one simulated host at a time");
	g_current = this;
	// The flags outlive a Host, so without this a new host would start with the board of the one
	// before.
	platform_is_pelna = 0;
	platform_is_sm = 0;
}

Host::~Host()
{
	// Unloading comes before the pointer is cleared, because kernel services that the module calls
	// on its way out still need a current host. A module that is still referenced is left loaded.
	if (loader.loaded() && loader.refcount() == 0)
		loader.unload();
	g_current = nullptr;
}

[[noreturn]] __attribute__((noinline, cold)) static void no_host() { throw std::logic_error("no simulated host"); }

// Every port access of the module starts here: the check stays out of its way.
Host &Host::current()
{
	if (__builtin_expect(g_current == nullptr, 0))
		no_host();
	return *g_current;
}

bool Host::exists() { return g_current != nullptr; }

void Host::set_board(BoardFlags flags)
{
	platform_is_pelna = flags.pelna;
	platform_is_sm = flags.sm;
}

// The environment variable is read on each call and an empty value counts as unset; only the
// fallback is cached.
std::string Host::module_dir()
{
	if (const char *dir = std::getenv("GLENT_MODULE_DIR"); dir && *dir)
		return dir;
	// modules/ beside this library, wherever it was built or installed to:
	// found once, as the library does not move while it is mapped.
	static const std::string beside_library = [] {
		Dl_info self{};
		// The address of this very function tells dladdr which library to look for.
		if (!dladdr(reinterpret_cast<void *>(&Host::module_dir), &self) || !self.dli_fname)
			return std::string("modules");
		std::string lib = self.dli_fname;
		// Links are resolved so that modules/ is sought beside the real file: /opt/a/libsim.so
		// gives /opt/a/modules. If realpath fails, the name from dladdr serves.
		if (char *real = realpath(self.dli_fname, nullptr)) {
			lib = real;
			std::free(real);
		}
		std::size_t slash = lib.rfind('/');
		return (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/modules";
	}();
	return beside_library;
}

std::string Host::module_path(const std::string &name)
{
	// A name with a slash is already a path and is used unchanged; a bare glent becomes glent.so
	// in module_dir().
	if (name.find('/') != std::string::npos)
		return name;
	return module_dir() + "/" + name + ".so";
}

int Host::load(const std::string &name) { return loader.load(module_path(name)); }

int Host::unload() { return loader.unload(); }

glent_ssize_t Host::write(int fd, const std::vector<std::uint8_t> &bytes)
{
	UserBuffer buf = user.alloc(bytes);
	return files.write(fd, buf.data(), bytes.size());
}

// A read that asks for 0 bytes; the one-byte allocation only gives it a buffer to name.
glent_ssize_t Host::settle(int fd)
{
	UserBuffer none = user.alloc(1);
	return read(fd, none, 0);
}

void Host::finish_work()
{
	work.idle_until([this] { return !work.busy(); });
}

// A task that finds the lock held waits for it, counted as a waiter, until
// it is free or (interruptible) a signal is pending for the task.  Where the
// holder is the kernel thread waiting for the clock, the task moves the
// clock itself; the kernel thread waits to be run again instead.
int Host::take_lock(bool interruptible)
{
	std::thread::id self = std::this_thread::get_id();
	const bool kernel_thread = work.on_thread();
	std::unique_lock<std::mutex> state(lock_state_);
	while (lock_held_) {
		// Tested only while the lock is held, so a free lock is taken even with a signal pending.
		// The signal stays set until clear_signal().
		if (interruptible && signalled_.count(self) != 0) {
			++lock_interrupted_;
			return -GLENT_ERESTARTSYS;
		}
		if (kernel_thread) {
			// lock_free() locks lock_state_ itself, so keeping it here would deadlock. Another
			// task may take the lock before the mutex is back, hence the new turn of the loop.
			state.unlock();
			work.wait_until([this] { return lock_free(); });
			state.lock();
			continue;
		}
		// The holder may be asleep until the clock moves, and sleeping on the condition variable
		// here could leave nobody to move it. The mutex is let go so that the holder can unlock
		// meanwhile.
		if (lock_owner_ == work.thread_id()) {
			state.unlock();
			if (work.thread_waiting())
				work.idle_step();
			else
				std::this_thread::yield();
			state.lock();
			continue;
		}
		// Counted and announced under the mutex, which the wait then releases, so
		// wait_for_lock_waiter() cannot miss it.
		++lock_waiters_;
		lock_changed_.notify_all();
		lock_changed_.wait(state);
		--lock_waiters_;
	}
	lock_held_ = true;
	lock_owner_ = self;
	++lock_taken_;
	return 0;
}

bool Host::lock_free()
{
	std::lock_guard<std::mutex> state(lock_state_);
	return !lock_held_;
}

// The result can be dropped: without interruption take_lock() returns only 0.
void Host::lock() { take_lock(false); }

int Host::lock_interruptible() { return take_lock(true); }

void Host::unlock()
{
	std::lock_guard<std::mutex> state(lock_state_);
	lock_held_ = false;
	// A default id equals that of no running thread, so assert_lock_held() also fails on a free
	// lock.
	lock_owner_ = std::thread::id();
	lock_changed_.notify_all();
}

void Host::assert_lock_held()
{
	std::lock_guard<std::mutex> state(lock_state_);
	++lock_checks_;
	if (lock_owner_ != std::this_thread::get_id())
		throw std::logic_error("the module's lock is not held by the task that needs it");
}

// Sees only tasks that sleep on the condition variable; the kernel thread, and a task waiting for
// that thread to let go, are not counted.
void Host::wait_for_lock_waiter()
{
	std::unique_lock<std::mutex> state(lock_state_);
	lock_changed_.wait(state, [this] { return lock_held_ && lock_waiters_ > 0; });
}

void Host::signal(std::thread::id task)
{
	std::lock_guard<std::mutex> state(lock_state_);
	signalled_.insert(task);
	// Wakes every sleeper to look again: the signalled task leaves if its wait is interruptible,
	// the others go back to waiting.
	lock_changed_.notify_all();
}

void Host::clear_signal(std::thread::id task)
{
	std::lock_guard<std::mutex> state(lock_state_);
	signalled_.erase(task);
}

void Host::cond_resched()
{
	if (recording_waits)
		resched_points_.push_back(clock.now());
	// Moves the clock directly, so the delay counts as neither busy-waiting nor sleep.
	if (resched_delay)
		clock.advance(resched_delay);
}

void Host::busy_wait(Nanos dt)
{
	if (recording_waits)
		waits_.push_back({clock.now(), WaitKind::busy, dt});
	clock.busy_wait(dt);
}

void Host::sleep(Nanos dt)
{
	// Recorded before time moves, so the entry carries the moment the wait began.
	if (recording_waits)
		waits_.push_back({clock.now(), WaitKind::sleep, dt});
	if (work.on_thread()) {
		// Others run meanwhile; the clock wakes the thread.
		clock.count_sleep(dt);
		work.sleep(dt);
	} else {
		clock.sleep(dt);
	}
	// The hook runs after the sleep is over, on the task that slept.
	if (on_sleep)
		on_sleep(dt);
}

} // namespace sim

// --- the kernel services of glent/kernel.h, on the current host -------------

using sim::Host;

extern "C" {

int glent_misc_register(glent_miscdevice *misc) { return Host::current().misc.register_device(misc); }

void glent_misc_deregister(glent_miscdevice *misc) { Host::current().misc.deregister(misc); }

// The module's handle is a sim::PciDevice pointer under another type, cast back wherever it
// returns. Ids are cut to 16 bits.
glent_pci_dev *glent_pci_get_device(unsigned int vendor, unsigned int device, glent_pci_dev *from)
{
	auto *dev =
		Host::current().pci.get_device(static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(device),
					       reinterpret_cast<sim::PciDevice *>(from));
	return reinterpret_cast<glent_pci_dev *>(dev);
}

int glent_pci_read_config_dword(glent_pci_dev *dev, int where, uint32_t *val)
{
	// Starting from 0 gives the caller a defined value even if the read fails without storing one.
	std::uint32_t value = 0;
	int status = Host::current().pci.read_config(reinterpret_cast<sim::PciDevice *>(dev), where, value);
	*val = value;
	return status;
}

void glent_pci_dev_put(glent_pci_dev *dev) { Host::current().pci.put(reinterpret_cast<sim::PciDevice *>(dev)); }

uint8_t glent_inb(unsigned int port)
{
	return static_cast<uint8_t>(Host::current().ports.read(static_cast<std::uint16_t>(port), 1));
}

void glent_outb(uint8_t value, unsigned int port)
{
	Host::current().ports.write(static_cast<std::uint16_t>(port), 1, value);
}

uint32_t glent_inl(unsigned int port) { return Host::current().ports.read(static_cast<std::uint16_t>(port), 4); }

void glent_outl(uint32_t value, unsigned int port)
{
	Host::current().ports.write(static_cast<std::uint16_t>(port), 4, value);
}

void glent_udelay(unsigned long usecs) { Host::current().busy_wait(sim::us(usecs)); }

void glent_msleep(unsigned int msecs) { Host::current().sleep(sim::ms(msecs)); }

void glent_cond_resched(void) { Host::current().cond_resched(); }

void glent_init_work(void (*fn)(void)) { Host::current().work.init(fn); }

int glent_queue_work(void) { return Host::current().work.queue() ? 1 : 0; }

void glent_cancel_work_sync(void) { Host::current().work.cancel_sync(); }

namespace {
void log_line(Host &host, const char *fmt, va_list ap)
{
	// Longer lines are cut to 1023 characters and the terminating null.
	char line[1024];
	std::vsnprintf(line, sizeof line, fmt, ap);
	host.log.add(host.clock.now(), line);
}
} // namespace

void glent_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_line(Host::current(), fmt, ap);
	va_end(ap);
}

// The kernel's own line for what it dropped names the function that asked
// for the limit, as its __ratelimit() does.
void glent_printk_ratelimited(const char *fmt, ...)
{
	Host &host = Host::current();
	int suppressed = 0;
	const bool allowed = host.log_limit.allow(host.clock.now(), &suppressed);
	// Reported ahead of the limit's verdict, so the count is logged even when this call's own line
	// is dropped.
	if (suppressed)
		host.log.add(host.clock.now(),
			     "<4>glent_printk_ratelimited: " + std::to_string(suppressed) + " callbacks suppressed\n");
	if (!allowed)
		return;
	va_list ap;
	va_start(ap, fmt);
	log_line(host, fmt, ap);
	va_end(ap);
}

unsigned long glent_copy_from_user(void *to, const void *from, unsigned long n)
{
	return Host::current().user.copy_from_user(to, from, n);
}

unsigned long glent_copy_to_user(void *to, const void *from, unsigned long n)
{
	return Host::current().user.copy_to_user(to, from, n);
}

void glent_lock(void) { Host::current().lock(); }

int glent_lock_interruptible(void) { return Host::current().lock_interruptible(); }

void glent_unlock(void) { Host::current().unlock(); }

void glent_lock_assert_held(void) { Host::current().assert_lock_held(); }

} // extern "C"
