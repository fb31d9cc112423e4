// SPDX-License-Identifier: MIT
// A growable run of bytes whose new room is not filled in before it is
// written. A table of thousands of lines is read into memory whole, and
// std::string would set every byte of the room for it to zero first: a pass
// over half a megabyte, and every page touched before the read writes it.
// Here only what the read (or the writer through a pointer) puts there is
// ever written; bytes past size() are never read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "support/prefaulted_memory.h"

namespace tarnwick {

class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(TextBuffer&& other) noexcept { *this = std::move(other); }
  TextBuffer& operator=(TextBuffer&& other) noexcept {
    if (this != &other) {
      release();
      bytes_ = std::exchange(other.bytes_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { release(); }

  const char* data() const { return bytes_; }
  char* data() { return bytes_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char operator[](std::size_t index) const { return bytes_[index]; }
  operator std::string_view() const { return std::string_view(bytes_, size_); }

  // Makes room for `bytes` more after size() and returns where they go; the
  // room holds whatever it held until the caller writes it and says so
  // with grown_by. Room is made to measure: a reader that knows the file's
  // size asks for it once.
  char* room(std::size_t bytes) {
    if (capacity_ - size_ < bytes) reallocate(size_ + bytes);
    return bytes_ + size_;
  }
  // The first `bytes` of the room were written.
  void grown_by(std::size_t bytes) { size_ += bytes; }
  // Room for `bytes` more, grown by doubling: for a writer that asks again
  // and again.
  char* room_doubling(std::size_t bytes) {
    if (capacity_ - size_ < bytes) reallocate(std::max(2 * capacity_, size_ + bytes));
    return bytes_ + size_;
  }
  void append(std::string_view text) {
    if (text.empty()) return;
    std::memcpy(room_doubling(text.size()), text.data(), text.size());
    size_ += text.size();
  }
  // Drops the first `count` bytes (at most size()); the rest moves to the
  // start.
  void erase_front(std::size_t count) {
    if (count >= size_) {
      size_ = 0;
      return;
    }
    std::memmove(bytes_, bytes_ + count, size_ - count);
    size_ -= count;
  }

 private:
  void reallocate(std::size_t capacity) {
    // The bytes are left unset: a page is touched only when it is written,
    // and large room has its pages made at once (support/prefaulted_memory.h).
    char* bigger = static_cast<char*>(allocate_prefaulted(capacity));
    if (size_ > 0) std::memcpy(bigger, bytes_, size_);
    release();
    bytes_ = bigger;
    capacity_ = capacity;
  }

  void release() {
    release_prefaulted(bytes_, capacity_);
    bytes_ = nullptr;
  }

  char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tarnwick
