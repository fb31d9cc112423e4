// SPDX-License-Identifier: MIT
// Memory for buffers that are written through soon after they are made: a
// table read whole, the index of its lines, a listing. Large blocks are
// mapped with their pages in place, made by the kernel in one call, rather
// than one fault at each first touch (a fault costs about as much as the
// work on the page it brings). Small ones come from the heap as usual.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace tarnwick {

inline constexpr std::size_t PREFAULTED_BLOCK = 128 * 1024;

// Like operator new (std::bad_alloc when there is no memory); the bytes are
// left unset. Released with release_prefaulted and the same size.
inline void* allocate_prefaulted(std::size_t bytes) {
  if (bytes < PREFAULTED_BLOCK) return ::operator new(bytes);
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}

inline void release_prefaulted(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  if (bytes < PREFAULTED_BLOCK)
    ::operator delete(block);
  else
    munmap(block, bytes);
}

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
