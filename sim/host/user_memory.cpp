// SPDX-License-Identifier: MIT OR GPL-2.0
#include "sim/host/user_memory.h"

#include <algorithm>
#include <cstring>

namespace sim {

void UserBuffer::fill(std::uint8_t b) const { std::memset(data_, b, size_); }

void UserBuffer::set(const std::vector<std::uint8_t> &b) const
{
	if (!b.empty())
		std::memcpy(data_, b.data(), std::min(b.size(), size_));
}

UserBuffer UserMemory::alloc(std::size_t n, std::uint8_t fill)
{
	std::lock_guard<std::mutex> hold(mutex_);
	Block block{std::make_unique<std::uint8_t[]>(n + 2 * guard_size), n};
	std::memset(block.mem.get(), guard_byte, n + 2 * guard_size);
	std::memset(block.begin(), fill, n);
	UserBuffer buf(block.begin(), n);
	blocks_.push_back(std::move(block));
	return buf;
}

UserBuffer UserMemory::alloc(const std::vector<std::uint8_t> &contents)
{
	UserBuffer buf = alloc(contents.size());
	buf.set(contents);
	return buf;
}

std::size_t UserMemory::reachable(const void *p) const
{
	auto *q = static_cast<const std::uint8_t *>(p);
	for (const Block &b : blocks_)
		if (q >= b.begin() && q < b.begin() + b.size)
			return static_cast<std::size_t>(b.begin() + b.size - q);
	return 0;
}

unsigned long UserMemory::faulting_limit(unsigned long n)
{
	if (fail_count_ == 0)
		return n;
	--fail_count_;
	return std::min(n, fail_after_);
}

// One checked copy, either way: as much as is reachable through user (the
// side in user memory) and the injected fault allow; the bytes not copied.
unsigned long UserMemory::copy(void *to, const void *from, unsigned long n, const void *user, bool zero_rest)
{
	std::lock_guard<std::mutex> hold(mutex_);
	if (n == 0)
		return 0;
	++copies_;
	unsigned long ok = std::min<unsigned long>(faulting_limit(n), reachable(user));
	if (ok != 0) // a bad pointer may be null, and memcpy's may not
		std::memcpy(to, from, ok);
	if (ok < n) {
		if (zero_rest)
			std::memset(static_cast<std::uint8_t *>(to) + ok, 0, n - ok);
		++faults_;
	}
	return n - ok;
}

// The kernel zeroes what it could not copy in.
unsigned long UserMemory::copy_from_user(void *to, const void *from, unsigned long n)
{
	return copy(to, from, n, from, true);
}

unsigned long UserMemory::copy_to_user(void *to, const void *from, unsigned long n)
{
	return copy(to, from, n, to, false);
}

void UserMemory::fail_copies(int count, unsigned long after)
{
	std::lock_guard<std::mutex> hold(mutex_);
	fail_count_ = count;
	fail_after_ = after;
}

bool UserMemory::guards_intact() const
{
	std::lock_guard<std::mutex> hold(mutex_);
	for (const Block &b : blocks_) {
		const std::uint8_t *lo = b.mem.get();
		const std::uint8_t *hi = b.begin() + b.size;
		for (std::size_t i = 0; i < guard_size; ++i)
			if (lo[i] != guard_byte || hi[i] != guard_byte)
				return false;
	}
	return true;
}

} // namespace sim
