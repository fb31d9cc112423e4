// SPDX-License-Identifier: MIT
#include "driver/kernel_words.h"

#include <unistd.h>

#include <cerrno>

#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

// A message longer than the buffer is dropped by the kernel as it is read
// (the read fails with EMSGSIZE); its messages are one formatted line each,
// far below this.
constexpr std::size_t LOG_READ_BYTES = 4096;
// The kernel keeps at most eight messages per context; the bound only
// guards against a descriptor that never runs dry.
constexpr int LOG_READ_LIMIT = 64;

}  // namespace

std::vector<std::string> choose_kernel_lines(const std::vector<std::string>& log) {
  std::vector<std::string> lines;
  for (const std::string& message : log) {
    if (lines.size() == KERNEL_LINE_LIMIT) break;
    if (!starts_with(message, "e ") && !starts_with(message, "w ")) continue;
    std::string_view text = std::string_view(message).substr(2);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    lines.emplace_back(text.substr(0, KERNEL_LINE_BYTES));
  }
  return lines;
}

std::vector<std::string> read_kernel_lines(int context_fd) {
  int saved_errno = errno;
  std::vector<std::string> log;
  char buffer[LOG_READ_BYTES];
  for (int read_count = 0; read_count < LOG_READ_LIMIT; ++read_count) {
    ssize_t length = ::read(context_fd, buffer, sizeof buffer);
    if (length < 0 && errno == EMSGSIZE) continue;
    if (length <= 0) break;
    log.emplace_back(buffer, static_cast<std::size_t>(length));
  }
  errno = saved_errno;
  return choose_kernel_lines(log);
}

void report_kernel_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) error(_("       kernel: %s"), printable(line).c_str());
}

}  // namespace tarnwick
