// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/host/module_image.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define GLENT_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLENT_HOST_ASAN 1
#endif
#endif

namespace sim {

namespace {

std::mutex images_mutex;
std::uint64_t mapping_count = 0;

// Kept images by path.  Never destroyed: they stay mapped until the process
// ends, as a module the host may load again at any time.
std::map<std::string, ModuleImage *> &kept_images()
{
	static auto *images = new std::map<std::string, ModuleImage *>;
	return *images;
}

bool file_identity(const std::string &path, std::uint64_t &dev, std::uint64_t &ino, std::int64_t &mtime_ns)
{
	struct stat st {};
	if (stat(path.c_str(), &st) != 0)
		return false;
	dev = st.st_dev;
	ino = st.st_ino;
	mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
	return true;
}

struct PhdrSearch {
	ElfW(Addr) base;
	const ElfW(Phdr) *phdr = nullptr;
	ElfW(Half) phnum = 0;
};

} // namespace

std::uint64_t ModuleImage::mappings()
{
	std::lock_guard<std::mutex> hold(images_mutex);
	return mapping_count;
}

ModuleImage *ModuleImage::acquire(const std::string &path, std::string &error)
{
	std::lock_guard<std::mutex> hold(images_mutex);
	std::uint64_t dev = 0, ino = 0;
	std::int64_t mtime = 0;
	const bool known = file_identity(path, dev, ino, mtime);
	auto &images = kept_images();
	auto it = images.find(path);
	bool keep = known;
	if (it != images.end()) {
		ModuleImage *image = it->second;
		if (image->in_use_) {
			// Loaded in another host (not while one runs at a time): this
			// load shares the mapping and keeps nothing.
			keep = false;
		} else if (known && image->dev_ == dev && image->ino_ == ino && image->mtime_ns_ == mtime) {
			image->restore();
			image->in_use_ = true;
			image->fresh_ = false;
			return image;
		} else {
			// Rebuilt: the old mapping goes, the new file is mapped.
			images.erase(it);
			dlclose(image->handle_);
			delete image;
		}
	}

	void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!h) {
		const char *e = dlerror();
		error = e ? e : ("cannot map " + path);
		return nullptr;
	}
	++mapping_count;
	auto image = std::make_unique<ModuleImage>();
	image->path_ = path;
	image->handle_ = h;
	image->init_ = dlsym(h, "init_module");
	image->cleanup_ = dlsym(h, "cleanup_module");
	image->this_module_ = dlsym(h, "__this_module");
	image->dev_ = dev;
	image->ino_ = ino;
	image->mtime_ns_ = mtime;
	image->in_use_ = true;
	image->kept_ = keep && image->snapshot();
	ModuleImage *p = image.release();
	if (p->kept_)
		images[path] = p;
	return p;
}

void ModuleImage::release(ModuleImage *image)
{
	if (!image)
		return;
	std::lock_guard<std::mutex> hold(images_mutex);
	image->in_use_ = false;
	if (image->kept_) {
		auto it = kept_images().find(image->path_);
		if (it != kept_images().end() && it->second == image)
			return;
	}
	dlclose(image->handle_);
	delete image;
}

void *ModuleImage::symbol(const char *name) const { return dlsym(handle_, name); }

// Keeps the object only when its state is all in its writable segments: no
// initialisers or finalisers (they would run at a fresh mapping and not at a
// restore), no thread-local storage (a fresh block at each mapping).
bool ModuleImage::snapshot()
{
#ifdef GLENT_HOST_ASAN
	return false; // AddressSanitizer: every load maps the object afresh
#else
	link_map *lm = nullptr;
	if (dlinfo(handle_, RTLD_DI_LINKMAP, &lm) != 0 || !lm)
		return false; // no link map
	PhdrSearch search{lm->l_addr};
	dl_iterate_phdr(
		[](dl_phdr_info *info, std::size_t, void *data) {
			auto *s = static_cast<PhdrSearch *>(data);
			if (info->dlpi_addr != s->base || info->dlpi_phnum == 0)
				return 0;
			s->phdr = info->dlpi_phdr;
			s->phnum = info->dlpi_phnum;
			return 1;
		},
		&search);
	if (!search.phdr)
		return false; // no program headers
	const auto base = lm->l_addr;
	ElfW(Addr) relro_begin = 0, relro_end = 0;
	for (ElfW(Half) i = 0; i < search.phnum; ++i) {
		const ElfW(Phdr) &ph = search.phdr[i];
		if (ph.p_type == PT_TLS)
			return false; // thread-local storage
		if (ph.p_type == PT_GNU_RELRO) {
			relro_begin = base + ph.p_vaddr;
			relro_end = relro_begin + ph.p_memsz;
		}
	}
	for (const ElfW(Dyn) *d = lm->l_ld; d && d->d_tag != DT_NULL; ++d) {
		switch (d->d_tag) {
		case DT_INIT:
		case DT_FINI:
		case DT_PREINIT_ARRAY: return false; // initialisers or finalisers
		case DT_INIT_ARRAYSZ:
		case DT_FINI_ARRAYSZ:
			if (d->d_un.d_val != 0)
				return false; // initialisers or finalisers
			break;
		default: break;
		}
	}
	for (ElfW(Half) i = 0; i < search.phnum; ++i) {
		const ElfW(Phdr) &ph = search.phdr[i];
		if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W))
			continue;
		ElfW(Addr) begin = base + ph.p_vaddr, end = begin + ph.p_memsz;
		// RELRO is read-only once relocated, and never changes.
		if (relro_end > begin && relro_begin < end) {
			if (relro_begin > begin)
				return false; // writable bytes before RELRO
			begin = relro_end < end ? relro_end : end;
		}
		if (begin >= end)
			continue;
		// The loader gives addresses as integers: the segment is mapped there.
		auto *p = reinterpret_cast<unsigned char *>(begin); // NOLINT(performance-no-int-to-ptr)
		segments_.push_back({p, std::vector<unsigned char>(p, p + (end - begin))});
	}
	return true;
#endif
}

void ModuleImage::restore()
{
	for (Segment &s : segments_)
		std::memcpy(s.addr, s.bytes.data(), s.bytes.size());
}

} // namespace sim
