// SPDX-License-Identifier: MIT
#include "fsid/line_chunks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarnwick {

std::optional<std::string> read_line_chunk(std::FILE* stream, std::size_t max_chars) {
  std::string chunk;
  while (chunk.size() < max_chars) {
    int c = std::fgetc(stream);
    if (c == EOF) break;
    chunk.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // Bytes read before the end or an error are still returned.
  if (chunk.empty()) return std::nullopt;
  return chunk;
}

std::optional<std::string_view> LineChunkReader::next(std::size_t max_chars) {
  max_chars = std::min(max_chars, BUFFER_CHARS);
  if (max_chars == 0) return std::nullopt;
  for (;;) {
    std::string_view have(buffer_ + start_, end_ - start_);
    std::size_t newline = have.substr(0, max_chars).find('\n');
    std::size_t length = 0;
    if (newline != std::string_view::npos) {
      length = newline + 1;
    } else if (have.size() >= max_chars) {
      length = max_chars;
    } else if (at_end_) {
      length = have.size();
    }
    if (length > 0 || at_end_) {
      if (length == 0) return std::nullopt;
      start_ += length;
      return have.substr(0, length);
    }
    // Fewer than max_chars bytes and no newline are left: they move to the
    // front, and the rest of the buffer (room for at least one more byte)
    // is filled.
    std::memmove(buffer_, have.data(), have.size());
    start_ = 0;
    end_ = have.size();
    ssize_t got;
    do {
      got = ::read(fd_, buffer_ + end_, BUFFER_CHARS - end_);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      at_end_ = true;
    } else {
      end_ += static_cast<std::size_t>(got);
    }
  }
}

}  // namespace tarnwick
