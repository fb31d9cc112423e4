// SPDX-License-Identifier: MIT
// Where superblocks are read from: an open device or image file, or (for
// tests and the fuzzers) bytes in memory. Reads are positioned and bounded;
// a window holds exactly what was read, never more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fsid/bytes.h"

namespace tarnwick {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to into.size() bytes at `offset`. Returns the count read (fewer
  // only at the end of the data), or -1 with errno set.
  virtual long long read_at(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
};

// Reads through a descriptor that the caller owns and keeps open.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  long long read_at(std::uint64_t offset, std::span<std::uint8_t> into) override;

 private:
  int fd_;
};

// Reads from bytes the caller keeps alive; past their end reads come up short.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(Bytes data) : data_(data) {}
  long long read_at(std::uint64_t offset, std::span<std::uint8_t> into) override;

 private:
  Bytes data_;
};

struct Window {
  std::vector<std::uint8_t> bytes;  // what was read, at most the length asked
  bool complete = false;            // all the bytes asked for were read
  int error = 0;                    // errno of a failed read, else 0
  Bytes view() const { return bytes; }
};

// Reads `length` bytes at `offset` into a window of their own. A short or
// failed read gives an incomplete window.
Window read_window(ByteSource& source, std::uint64_t offset, std::size_t length);

}  // namespace tarnwick
