// SPDX-License-Identifier: MIT OR GPL-2.0
// User memory of the simulated host.
//
// Buffers that user space hands to read() and write() live here, apart from
// the module, with guard bytes on both sides.  The kernel's checked copies
// only succeed inside a live buffer; anything else faults, as a bad user
// pointer does, and a test can make the next copies fault on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

class UserMemory;

// A buffer in user memory.  Cheap to copy; it stays valid as long as the
// UserMemory that made it.
class UserBuffer {
public:
	UserBuffer() = default;
	std::uint8_t *data() const { return data_; }
	std::size_t size() const { return size_; }
	std::vector<std::uint8_t> bytes() const { return {data_, data_ + size_}; }
	std::vector<std::uint8_t> bytes(std::size_t n) const { return {data_, data_ + n}; }
	void fill(std::uint8_t b) const;
	void set(const std::vector<std::uint8_t> &b) const; // from offset 0

private:
	friend class UserMemory;
	UserBuffer(std::uint8_t *d, std::size_t n) : data_(d), size_(n) {}
	std::uint8_t *data_ = nullptr;
	std::size_t size_ = 0;
};

class UserMemory {
public:
	static constexpr std::size_t guard_size = 64;
	static constexpr std::uint8_t guard_byte = 0xA5;

	// A new buffer of n bytes, each set to fill.
	UserBuffer alloc(std::size_t n, std::uint8_t fill = 0xCC);
	UserBuffer alloc(const std::vector<std::uint8_t> &contents);

	// The kernel's copies: the number of bytes NOT copied, 0 on success.
	unsigned long copy_from_user(void *to, const void *from, unsigned long n);
	unsigned long copy_to_user(void *to, const void *from, unsigned long n);

	// The next count copies fault after copying `after` bytes.
	void fail_copies(int count, unsigned long after = 0);

	bool guards_intact() const;
	std::uint64_t copies() const { return copies_; }
	std::uint64_t faults() const { return faults_; }

private:
	struct Block {
		std::unique_ptr<std::uint8_t[]> mem;
		std::size_t size; // usable bytes between the guards
		std::uint8_t *begin() const { return mem.get() + guard_size; }
	};
	// Bytes that can be copied at p before leaving a live buffer.
	std::size_t reachable(const void *p) const;
	unsigned long faulting_limit(unsigned long n);
	unsigned long copy(void *to, const void *from, unsigned long n, const void *user, bool zero_rest);

	mutable std::mutex mutex_;
	std::vector<Block> blocks_;
	int fail_count_ = 0;
	unsigned long fail_after_ = 0;
	std::uint64_t copies_ = 0;
	std::uint64_t faults_ = 0;
};

} // namespace sim
