// SPDX-License-Identifier: MIT
// Line reading for the kernel's and the system's small list files, which are
// read in bounded pieces: a line longer than the piece is read as several.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The next piece of `stream`: up to and including a newline, but at most
// `max_chars` characters; absent at the end of the stream or on a read error.
std::optional<std::string> read_line_chunk(std::FILE* stream, std::size_t max_chars);

// The same pieces read straight from a descriptor (which the caller owns
// and keeps open) through a buffer of the reader's own: no stream, no
// allocation, and each read(2) takes as much of the file as the buffer
// holds, so a kernel list of a few lines costs one read and the read that
// finds its end.
class LineChunkReader {
 public:
  // The longest piece the reader gives: `max_chars` above it is cut to it.
  static constexpr std::size_t BUFFER_CHARS = 4096;

  explicit LineChunkReader(int fd) : fd_(fd) {}
  LineChunkReader(const LineChunkReader&) = delete;
  LineChunkReader& operator=(const LineChunkReader&) = delete;

  // The next piece, as read_line_chunk gives it; it lies in the reader's
  // buffer and is valid until the next call. Absent at the end of the file
  // or on a read error.
  std::optional<std::string_view> next(std::size_t max_chars);

 private:
  int fd_;
  std::size_t start_ = 0;  // the first byte not yet handed out
  std::size_t end_ = 0;    // the end of what was read
  bool at_end_ = false;
  char buffer_[BUFFER_CHARS];
};

}  // namespace tarnwick
