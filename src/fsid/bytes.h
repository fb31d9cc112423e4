// Reading on-disk numbers and texts out of a window of bytes that was read
// from a device. Every accessor is bounded by what the window holds: a value
// that would lie past its end reads as 0 and a text as not matching, so a
// superblock test can never index beyond the bytes actually read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick {

using Bytes = std::span<const std::uint8_t>;

// The byte at `at`, or 0 past the end.
inline std::uint32_t byte_at(Bytes window, std::size_t at) {
  return at < window.size() ? window[at] : 0;
}

// Little- and big-endian numbers assembled byte by byte, independent of the
// host's order; 0 when any of their bytes lies past the end.
inline std::uint32_t le16(Bytes window, std::size_t at) {
  if (at > window.size() || window.size() - at < 2) return 0;
  return window[at] | (std::uint32_t{window[at + 1]} << 8);
}
inline std::uint32_t le32(Bytes window, std::size_t at) {
  if (at > window.size() || window.size() - at < 4) return 0;
  return window[at] | (std::uint32_t{window[at + 1]} << 8) |
         (std::uint32_t{window[at + 2]} << 16) | (std::uint32_t{window[at + 3]} << 24);
}
inline std::uint32_t be16(Bytes window, std::size_t at) {
  if (at > window.size() || window.size() - at < 2) return 0;
  return (std::uint32_t{window[at]} << 8) | window[at + 1];
}
inline std::uint32_t be32(Bytes window, std::size_t at) {
  if (at > window.size() || window.size() - at < 4) return 0;
  return (std::uint32_t{window[at]} << 24) | (std::uint32_t{window[at + 1]} << 16) |
         (std::uint32_t{window[at + 2]} << 8) | window[at + 3];
}

// True when the bytes from `at` on equal `text` over its whole length (a
// text that would run past the end never matches).
inline bool bytes_are(Bytes window, std::size_t at, std::string_view text) {
  if (at > window.size() || window.size() - at < text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (window[at + i] != static_cast<std::uint8_t>(text[i])) return false;
  }
  return true;
}

// The sub-window of `length` bytes from `at`, cut short at the end.
inline Bytes bytes_from(Bytes window, std::size_t at, std::size_t length) {
  if (at >= window.size()) return {};
  return window.subspan(at, std::min(length, window.size() - at));
}

}  // namespace tarnwick
