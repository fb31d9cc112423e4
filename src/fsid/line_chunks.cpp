// SPDX-License-Identifier: MIT
#include "fsid/line_chunks.h"

namespace tarnwick {

std::optional<std::string> read_line_chunk(std::FILE* stream, std::size_t max_chars) {
  std::string chunk;
  while (chunk.size() < max_chars) {
    int c = std::fgetc(stream);
    if (c == EOF) break;
    chunk.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (chunk.empty()) return std::nullopt;
  return chunk;
}

}  // namespace tarnwick
