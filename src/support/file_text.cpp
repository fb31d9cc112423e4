// SPDX-License-Identifier: MIT
#include "support/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/handles.h"

namespace tarnwick {

// Gathers a file's bytes block by block until it ends or the limit is reached.
std::optional<std::string> read_file_text(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[16 * 1024];
  while (text.size() < limit) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    // The last block is cut to fit: with a limit of 20000, a full first read of 16384 leaves room
    // for 3616.
    text.append(buffer, std::min(static_cast<std::size_t>(got), limit - text.size()));
  }
  return text;
}

}  // namespace tarnwick
