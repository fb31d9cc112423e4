// SPDX-License-Identifier: MIT
// A whole small file as text, read with plain system calls (no stream
// library: its locale machinery would be linked into the commands and
// relocated at every start).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tarnwick {

// What `path` holds, up to `limit` bytes; absent when it cannot be opened
// or read (errno says why).
std::optional<std::string> read_file_text(const std::string& path,
                                          std::size_t limit = 64 * 1024 * 1024);

}  // namespace tarnwick
