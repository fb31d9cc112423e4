// SPDX-License-Identifier: MIT
// The kernel's own words about a refused mount: the messages it leaves on a
// file-system context descriptor, and how they reach the user after the
// usual explanation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// At most this many lines are kept (the kernel's log of one context holds
// no more), each cut to this many bytes.
inline constexpr std::size_t KERNEL_LINE_LIMIT = 8;
inline constexpr std::size_t KERNEL_LINE_BYTES = 256;

// The lines worth showing among the messages of one context log, in the
// kernel's order: errors ("e ") and warnings ("w ") with the marker and any
// trailing newline taken off, at most KERNEL_LINE_LIMIT of them, each cut to
// KERNEL_LINE_BYTES; informational lines and anything unmarked are left out.
std::vector<std::string> choose_kernel_lines(const std::vector<std::string>& log);

// Reads every message left on the context descriptor `context_fd` (the log
// is emptied by reading) and returns choose_kernel_lines of them; empty when
// the kernel left none or the descriptor cannot be read. errno is kept.
std::vector<std::string> read_kernel_lines(int context_fd);

// Prints each line as "       kernel: %s" on standard error, control bytes
// escaped as the listing escapes them; nothing for no lines.
void report_kernel_lines(const std::vector<std::string>& lines);

}  // namespace tarnwick
