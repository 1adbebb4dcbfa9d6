// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/host/kernel_objects.h"

#include "sim/host/module_image.h"

#include <cerrno>
#include <dlfcn.h>

namespace sim {

// --- module loader ---------------------------------------------------------

ModuleLoader::~ModuleLoader() { ModuleImage::release(image_); }

// Runs init_module and returns its result unchanged, so a nonzero value from the module reaches
// the caller beside the loader's own -EEXIST, -ENOENT and -ENOEXEC.
int ModuleLoader::load(const std::string &path)
{
	if (image_)
		return -EEXIST;
	ModuleImage *image = ModuleImage::acquire(path, error_);
	if (!image)
		return -ENOENT;
	auto init = reinterpret_cast<int (*)()>(image->init_module());
	// Both entry points are required up front, since unload() calls cleanup_module without
	// checking it again.
	if (!init || !image->cleanup_module()) {
		error_ = "no init_module/cleanup_module in " + path;
		ModuleImage::release(image);
		return -ENOEXEC;
	}
	// The module's state is set before init() runs: get() compares owner with self_, so a
	// reference taken during init would otherwise be refused.
	image_ = image;
	last_mapped_ = image->freshly_mapped();
	path_ = path;
	self_ = static_cast<const glent_module *>(image->this_module());
	// Counted before init() runs, so a load whose init fails counts too.
	++loads_;
	int rc = init();
	if (rc != 0) {
		// A failed init leaves nothing behind: the loader frees the module.
		ModuleImage::release(image);
		image_ = nullptr;
		self_ = nullptr;
	}
	return rc;
}

int ModuleLoader::unload()
{
	if (!image_)
		return -ENOENT;
	if (refs_.load() != 0)
		return -EBUSY;
	auto cleanup = reinterpret_cast<void (*)()>(image_->cleanup_module());
	cleanup();
	// Read before release(), which deletes an image that is not kept.
	const bool kept = image_->kept();
	ModuleImage::release(image_);
	image_ = nullptr;
	self_ = nullptr;
	// A module mapped afresh each load must really go: one that stayed
	// mapped would keep its statics into the next load.
	if (!kept) {
		// RTLD_NOLOAD maps nothing: it gives a handle only if the object is still mapped, and that
		// handle adds a reference which dlclose() must drop. Cleanup has already run here, so
		// after this -EBUSY loaded() is false, unlike after the one for a held module.
		if (void *still = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
			dlclose(still);
			error_ = "module still mapped after unload: " + path_;
			return -EBUSY;
		}
	}
	return 0;
}

void *ModuleLoader::symbol(const char *name) const { return image_ ? image_->symbol(name) : nullptr; }

bool ModuleLoader::get(const glent_module *owner)
{
	// A null owner succeeds without being counted; put() skips null as well, so the pair stays
	// balanced.
	if (!owner)
		return true;
	if (!image_ || owner != self_)
		return false;
	++refs_;
	return true;
}

void ModuleLoader::put(const glent_module *owner)
{
	if (owner && owner == self_)
		--refs_;
}

// --- misc registry ---------------------------------------------------------

int MiscRegistry::register_device(glent_miscdevice *misc)
{
	std::lock_guard<std::mutex> hold(mutex_);
	if (devices_.count(misc->minor) || reserved_.count(misc->minor))
		return -EBUSY;
	devices_[misc->minor] = misc;
	misc->misc_private = misc;
	++registrations_;
	return 0;
}

void MiscRegistry::deregister(glent_miscdevice *misc)
{
	std::lock_guard<std::mutex> hold(mutex_);
	auto it = devices_.find(misc->minor);
	// Only the registered object itself can free the minor: a device that was refused with -EBUSY
	// leaves the holder's entry alone.
	if (it != devices_.end() && it->second == misc) {
		devices_.erase(it);
		misc->misc_private = nullptr;
	}
}

void MiscRegistry::reserve(int minor, const std::string &name)
{
	std::lock_guard<std::mutex> hold(mutex_);
	reserved_[minor] = name;
}

void MiscRegistry::release(int minor)
{
	std::lock_guard<std::mutex> hold(mutex_);
	reserved_.erase(minor);
}

glent_miscdevice *MiscRegistry::find(int minor) const
{
	std::lock_guard<std::mutex> hold(mutex_);
	auto it = devices_.find(minor);
	return it == devices_.end() ? nullptr : it->second;
}

std::string MiscRegistry::name_of(int minor) const
{
	std::lock_guard<std::mutex> hold(mutex_);
	auto it = devices_.find(minor);
	return it == devices_.end() ? std::string() : std::string(it->second->name);
}

// --- file table ------------------------------------------------------------

namespace {
glent_file *as_file(OpenFile *f) { return reinterpret_cast<glent_file *>(f); }
} // namespace

FileTable::~FileTable() = default;

int FileTable::open(int minor)
{
	glent_miscdevice *misc = misc_.find(minor);
	if (!misc)
		return -ENODEV;
	const glent_file_operations *fops = misc->fops;
	// The reference is taken before the module's open runs, so unload() answers -EBUSY from then
	// until the last descriptor closes.
	if (!loader_.get(fops->owner))
		return -ENODEV;
	auto f = std::make_shared<OpenFile>();
	f->misc = misc;
	f->fops = fops;
	int rc = fops->open ? fops->open(nullptr, as_file(f.get())) : 0;
	if (rc != 0) {
		// A failed open uses up no descriptor and never reaches the module's release, so the
		// reference is given back here.
		loader_.put(fops->owner);
		return returned(rc);
	}
	int fd;
	{
		std::lock_guard<std::mutex> hold(mutex_);
		// Numbers are not reused: after open gives 3 and close(3), the next open gives 4.
		fd = next_fd_++;
		fds_[fd] = std::move(f);
	}
	return returned(fd);
}

std::shared_ptr<OpenFile> FileTable::file(int fd) const
{
	std::lock_guard<std::mutex> hold(mutex_);
	auto it = fds_.find(fd);
	return it == fds_.end() ? nullptr : it->second;
}

int FileTable::dup(int fd)
{
	std::lock_guard<std::mutex> hold(mutex_);
	auto it = fds_.find(fd);
	if (it == fds_.end())
		return -EBADF;
	++it->second->refs;
	int nfd = next_fd_++;
	fds_[nfd] = it->second;
	return nfd;
}

int FileTable::close(int fd)
{
	std::shared_ptr<OpenFile> f;
	{
		std::lock_guard<std::mutex> hold(mutex_);
		auto it = fds_.find(fd);
		if (it == fds_.end())
			return -EBADF;
		// This copy keeps the OpenFile alive past the erase, so the module's release can run
		// without mutex_ held.
		f = it->second;
		fds_.erase(it);
	}
	// refs counts descriptors, not shared_ptr copies: open gives 3 and dup gives 4 with refs at 2;
	// close(3) leaves 1, and close(4) reaches 0 and releases the file.
	if (--f->refs == 0) {
		if (f->fops->release)
			f->fops->release(nullptr, as_file(f.get()));
		// Dropped only after release returns, as the module must stay loaded while its code runs.
		loader_.put(f->fops->owner);
	}
	return returned(0);
}

glent_ssize_t FileTable::read(int fd, void *buf, glent_size_t len)
{
	std::shared_ptr<OpenFile> f = file(fd);
	if (!f)
		return -EBADF;
	if (!f->fops->read)
		return -EINVAL;
	// The position lives in the OpenFile, so descriptors made by dup() share it.
	return returned(f->fops->read(as_file(f.get()), static_cast<char *>(buf), len, &f->pos));
}

glent_ssize_t FileTable::write(int fd, const void *buf, glent_size_t len)
{
	std::shared_ptr<OpenFile> f = file(fd);
	if (!f)
		return -EBADF;
	if (!f->fops->write)
		return -EINVAL;
	return returned(f->fops->write(as_file(f.get()), static_cast<const char *>(buf), len, &f->pos));
}

std::size_t FileTable::open_files() const
{
	std::lock_guard<std::mutex> hold(mutex_);
	// Counts descriptors: a file that was duplicated once counts twice.
	return fds_.size();
}

} // namespace sim
