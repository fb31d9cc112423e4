// SPDX-License-Identifier: MIT
#include "fsid/byte_source.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace tarnwick {

long long FdSource::read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return -1;
  }
  // A read may stop early without reaching the end (a signal, a pipe-like
  // device); only a zero-byte read means the end.
  std::size_t done = 0;
  while (done < into.size()) {
    ssize_t n = ::pread(fd_, into.data() + done, into.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(done);
}

long long MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
  if (offset >= data_.size()) return 0;
  std::size_t count = std::min<std::uint64_t>(into.size(), data_.size() - offset);
  // An empty window may have no storage at all: memcpy must not see it.
  if (count > 0) std::memcpy(into.data(), data_.data() + offset, count);
  return static_cast<long long>(count);
}

Window read_window(ByteSource& source, std::uint64_t offset, std::size_t length) {
  Window window;
  window.bytes.resize(length);
  // errno is cleared first so that a read which merely came up short is told
  // apart from one that failed.
  errno = 0;
  long long got = source.read_at(offset, window.bytes);
  if (got < 0) {
    window.error = errno;
    window.bytes.clear();
    return window;
  }
  window.bytes.resize(static_cast<std::size_t>(got));
  window.complete = window.bytes.size() == length;
  return window;
}

}  // namespace tarnwick
