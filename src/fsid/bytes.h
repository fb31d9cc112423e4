// SPDX-License-Identifier: MIT
// Reading on-disk numbers and texts out of a window of bytes that was read
// from a device. Every accessor is bounded by what the window holds: a value
// that would lie past its end reads as 0 and a text as not matching, so a
// superblock test can never index beyond the bytes actually read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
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
inline std::uint64_t le64(Bytes window, std::size_t at) {
  if (at > window.size() || window.size() - at < 8) return 0;
  return le32(window, at) | (std::uint64_t{le32(window, at + 4)} << 32);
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

// The UTF-8 form of a UTF-16LE text of at most `units` code units from
// `at`, ended early by a NUL unit or by the end of the window. A surrogate
// without its partner becomes U+FFFD; other code points, control characters
// included, are kept as stored.
inline std::string utf16le_text(Bytes window, std::size_t at, std::size_t units) {
  Bytes field = bytes_from(window, at, units * 2);
  std::string text;
  auto put = [&text](std::uint32_t c) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i + 1 < field.size(); i += 2) {
    std::uint32_t unit = le16(field, i);
    if (unit == 0) break;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = le16(field, i + 2);  // 0 past the field
      if (low >= 0xDC00 && low <= 0xDFFF) {
        put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
      unit = 0xFFFD;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      unit = 0xFFFD;
    }
    put(unit);
  }
  return text;
}

}  // namespace tarnwick
