// SPDX-License-Identifier: MIT
// Memory for buffers that are written through soon after they are made: a
// table read whole, the index of its lines, a listing. Large blocks have
// their pages made by the kernel in one call (MADV_POPULATE_WRITE) rather
// than one fault at each first touch (a fault costs about as much as the
// work on the page it brings). The block itself comes from the C library
// as any other, which keeps a freed large block for the next one of its
// size: an umount -a that reads the table once per entry reuses the pages
// it has instead of making new ones each time.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace tarnwick {

inline constexpr std::size_t PREFAULTED_BLOCK = 128 * 1024;

// Like operator new (std::bad_alloc when there is no memory); the bytes are
// left unset. Released with release_prefaulted and the same size.
inline void* allocate_prefaulted(std::size_t bytes) {
  void* block = ::operator new(bytes);
  if (bytes >= PREFAULTED_BLOCK) {
    // The whole pages of the block; a kernel without the call (before
    // Linux 5.14) refuses it, and the pages then come one fault at a time.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto first = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(page - 1);
#if defined(MADV_POPULATE_WRITE)
    if (end > first)
      madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#endif
  }
  return block;
}

inline void release_prefaulted(void* block, std::size_t) { ::operator delete(block); }

// A std::vector of such memory.
template <typename T>
struct PrefaultedAllocator {
  using value_type = T;
  PrefaultedAllocator() = default;
  template <typename U>
  PrefaultedAllocator(const PrefaultedAllocator<U>&) {}  // NOLINT: rebinding
  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_prefaulted(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t count) { release_prefaulted(block, count * sizeof(T)); }
  template <typename U>
  bool operator==(const PrefaultedAllocator<U>&) const {
    return true;
  }
};

}  // namespace tarnwick
