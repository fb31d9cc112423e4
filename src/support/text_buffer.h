// SPDX-License-Identifier: MIT
// A growable run of bytes whose new room is not filled in before it is
// written. A table of thousands of lines is read into memory whole, and
// std::string would set every byte of the room for it to zero first: a pass
// over half a megabyte, and every page touched before the read writes it.
// Here only what the read (or the writer through a pointer) puts there is
// ever touched; bytes past size() are never read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace tarnwick {

class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(TextBuffer&& other) noexcept { *this = std::move(other); }
  TextBuffer& operator=(TextBuffer&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = other.capacity_ = 0;
    return *this;
  }

  const char* data() const { return bytes_.get(); }
  char* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char operator[](std::size_t index) const { return bytes_[index]; }
  operator std::string_view() const { return std::string_view(bytes_.get(), size_); }

  // Makes room for `bytes` more after size() and returns where they go; the
  // room holds whatever it held until the caller writes it and says so
  // with grown_by. Room is made to measure: a reader that knows the file's
  // size asks for it once.
  char* room(std::size_t bytes) {
    if (capacity_ - size_ < bytes) reallocate(size_ + bytes);
    return bytes_.get() + size_;
  }
  // The first `bytes` of the room were written.
  void grown_by(std::size_t bytes) { size_ += bytes; }
  // Room for `bytes` more, grown by doubling: for a writer that asks again
  // and again.
  char* room_doubling(std::size_t bytes) {
    if (capacity_ - size_ < bytes) reallocate(std::max(2 * capacity_, size_ + bytes));
    return bytes_.get() + size_;
  }
  void truncate(std::size_t size) {
    if (size < size_) size_ = size;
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
    std::memmove(bytes_.get(), bytes_.get() + count, size_ - count);
    size_ -= count;
  }

 private:
  void reallocate(std::size_t capacity) {
    // new char[] leaves the bytes unset: fresh pages stay untouched.
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
    bytes_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tarnwick
