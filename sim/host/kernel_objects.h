// SPDX-License-Identifier: MIT OR GPL-2.0
// The simulated kernel's own objects: the module loader, the misc device
// registry and the file table through which user space reaches the device.
#pragma once

#include "glent/kernel.h"
#include "sim/host/workqueue.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class ModuleImage;

// Loads one kernel module, built as a shared object, the way the kernel's
// loader does: fresh static state every load, init_module and cleanup_module
// found by name, unload refused while the module is in use.  The object is
// mapped once and its writable state put back before each later load
// (ModuleImage).
class ModuleLoader {
public:
	~ModuleLoader();

	// init_module's result, or -ENOENT when the object cannot be loaded.
	int load(const std::string &path);
	// 0; -EBUSY while a file holds the module; -ENOENT when none is loaded.
	int unload();
	bool loaded() const { return image_ != nullptr; }
	// A symbol of the loaded module, or null.
	void *symbol(const char *name) const;
	const std::string &error() const { return error_; }

	// try_module_get / module_put on the module that owner names.
	bool get(const glent_module *owner);
	void put(const glent_module *owner);
	int refcount() const { return refs_.load(); }
	int loads() const { return loads_; }
	// The last load's module came from a new mapping of its object, not
	// from a kept one restored.
	bool last_load_mapped() const { return last_mapped_; }

private:
	ModuleImage *image_ = nullptr;
	bool last_mapped_ = false;
	const glent_module *self_ = nullptr;
	std::string path_;
	std::string error_;
	std::atomic<int> refs_{0};
	int loads_ = 0;
};

class MiscRegistry {
public:
	// 0, or -EBUSY when the minor is taken.
	int register_device(glent_miscdevice *misc);
	void deregister(glent_miscdevice *misc);
	// Another driver holds minor from now on.
	void reserve(int minor, const std::string &name = "other");
	void release(int minor);
	glent_miscdevice *find(int minor) const;
	// "glent" while registered: the name the device node takes.
	std::string name_of(int minor) const;
	int registrations() const { return registrations_; }

private:
	mutable std::mutex mutex_;
	std::map<int, glent_miscdevice *> devices_;
	std::map<int, std::string> reserved_;
	int registrations_ = 0;
};

// An open file: the kernel's struct file, as far as the device sees it.
struct OpenFile {
	glent_miscdevice *misc = nullptr;
	const glent_file_operations *fops = nullptr;
	glent_loff_t pos = 0;
	std::atomic<int> refs{1};
};

// Every call returns to user space through it, where a kernel thread that a
// call woke gets the CPU (Workqueue::return_to_user).
class FileTable {
public:
	FileTable(MiscRegistry &misc, ModuleLoader &loader, Workqueue &work, const Clock &clock)
	    : misc_(misc), loader_(loader), work_(work), clock_(clock)
	{}
	~FileTable();

	// A descriptor (>= 0), or the negative error that open() reports.
	int open(int minor = 3);
	// Another descriptor for the same open file (dup, fork).
	int dup(int fd);
	// Closes a descriptor; the file is released with its last descriptor.
	int close(int fd);
	glent_ssize_t read(int fd, void *buf, glent_size_t len);
	glent_ssize_t write(int fd, const void *buf, glent_size_t len);
	std::size_t open_files() const;
	// Calls that have returned to user space, and when the last one did:
	// its own end, before a kernel thread it woke ran.
	std::uint64_t returns() const { return returns_.load(); }
	Nanos returned_at() const { return returned_at_.load(); }

private:
	std::shared_ptr<OpenFile> file(int fd) const;

	// The result of a call, on its way back to user space.
	template <typename T> T returned(T result)
	{
		returned_at_ = clock_.now();
		++returns_;
		work_.return_to_user();
		return result;
	}

	MiscRegistry &misc_;
	ModuleLoader &loader_;
	Workqueue &work_;
	const Clock &clock_;
	std::atomic<std::uint64_t> returns_{0};
	std::atomic<Nanos> returned_at_{0};
	mutable std::mutex mutex_;
	std::map<int, std::shared_ptr<OpenFile>> fds_;
	int next_fd_ = 3;
};

} // namespace sim
