// SPDX-License-Identifier: MIT
// Line reading for the kernel's and the system's small list files, which are
// read in bounded pieces: a line longer than the piece is read as several.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace tarnwick {

// The next piece of `stream`: up to and including a newline, but at most
// `max_chars` characters; absent at the end of the stream or on a read error.
std::optional<std::string> read_line_chunk(std::FILE* stream, std::size_t max_chars);

}  // namespace tarnwick
