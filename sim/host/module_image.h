// SPDX-License-Identifier: MIT OR GPL-2.0
// A module object kept mapped between loads.
//
// A kernel maps a module afresh at every load: its .data as in the file, its
// .bss zero.  Mapping a shared object afresh (dlopen) costs far more than the
// module's own bring-up, so the host maps each object once and, before every
// later load, puts back the bytes of its writable segments as they were right
// after that first mapping (relocated, before init_module ran).  For an
// object with no constructors, destructors or thread-local storage, whose
// state is all in those segments (the module allocates nothing), that is
// exactly the state a fresh mapping gives.  The read-only-after-relocation
// part (RELRO) never changes and is left alone.
//
// An object that fails those checks, or a build under AddressSanitizer
// (whose instrumentation adds constructors and shadow state), is mapped
// afresh every time instead; so is an object whose file changed (another
// inode or mtime: rebuilt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class ModuleImage {
public:
	// The object at path ready for a load: mapped (afresh or kept) with its
	// writable state as after a fresh mapping.  Null with error set when it
	// cannot be mapped.
	static ModuleImage *acquire(const std::string &path, std::string &error);
	// Done with the load: a kept image stays mapped, any other is unmapped.
	static void release(ModuleImage *image);

	void *handle() const { return handle_; }
	void *symbol(const char *name) const;
	// The loader's entry points, looked up once per mapping (null if absent).
	void *init_module() const { return init_; }
	void *cleanup_module() const { return cleanup_; }
	void *this_module() const { return this_module_; }
	// This load's image came from a new mapping (dlopen) rather than a
	// restore of a kept one.
	bool freshly_mapped() const { return fresh_; }
	// Kept mapped between loads (false: mapped afresh each time).
	bool kept() const { return kept_; }

	// Mappings made of objects so far, in this process.
	static std::uint64_t mappings();

private:
	struct Segment {
		unsigned char *addr;
		std::vector<unsigned char> bytes;
	};
	// Whether the mapped object can be kept, and its writable segments.
	bool snapshot();
	void restore();

	std::string path_;
	void *handle_ = nullptr;
	void *init_ = nullptr, *cleanup_ = nullptr, *this_module_ = nullptr;
	std::uint64_t dev_ = 0, ino_ = 0;
	std::int64_t mtime_ns_ = 0;
	bool kept_ = false;
	bool fresh_ = true;
	bool in_use_ = false;
	std::vector<Segment> segments_;
};

} // namespace sim
