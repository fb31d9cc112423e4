// SPDX-License-Identifier: MIT
// String joining, escaping and splitting used to build option strings and
// messages. Allocation failure never reaches a caller (see messages.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Concatenation of the pieces in order; an absent piece counts as empty.
std::string concat(std::initializer_list<std::string_view> pieces);

// Joins two optional option strings with a comma; when only one is present
// it is returned, when neither is, absent.
std::optional<std::string> join_options(const std::optional<std::string>& first,
                                        const std::optional<std::string>& second);

// `text` with every byte for which `needs_escape` holds written as a
// backslash and three octal digits ("\040"), the notation of the mount
// tables; other bytes as they are.
template <typename NeedsEscape>
void append_octal_escaped(std::string& escaped, std::string_view text, NeedsEscape&& needs_escape) {
  static constexpr char digits[] = "01234567";
  // Runs of bytes that need no escape are copied at once.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (!needs_escape(byte)) continue;
    escaped.append(text.substr(plain, i - plain));
    escaped += '\\';
    escaped += digits[(byte >> 6) & 7];
    escaped += digits[(byte >> 3) & 7];
    escaped += digits[byte & 7];
    plain = i + 1;
  }
  escaped.append(text.substr(plain));
}

template <typename NeedsEscape>
std::string octal_escape(std::string_view text, NeedsEscape&& needs_escape) {
  std::string escaped;
  escaped.reserve(text.size());
  append_octal_escaped(escaped, text, needs_escape);
  return escaped;
}

// `text` fit for a terminal: control bytes (below 0x20, and 0x7f) as
// "\ooo", every other byte as it is. Names in the mounted table, labels
// read from a medium and the kernel's own messages can carry any byte; an
// escape sequence from a crafted volume label must not reach the terminal
// of whoever reads the output.
std::string printable(std::string_view text);
// printable(text) appended to `out`.
void append_printable(std::string& out, std::string_view text);
// printable(text) written at `out`, which has room for four bytes for each
// of `text`; returns the end of what was written.
char* put_printable(char* out, std::string_view text);
// The same, sixteen bytes a step where that stays within what was read:
// the bytes from `text` on may be read up to `readable`, and `out` has
// room for fifteen bytes more than the longest form (a step may write
// past the end of what it puts there).
char* put_printable(char* out, std::string_view text, const char* readable);

// A byte count as options write it: decimal, "0x" hexadecimal or, with a
// leading 0, octal. Absent when the text is empty, holds anything else, or
// does not fit in 64 bits.
std::optional<std::uint64_t> parse_byte_count(std::string_view text);

// Decimal digits alone as a number; absent when the text is empty, holds
// anything else (a sign, a blank) or does not fit in 64 bits.
std::optional<std::uint64_t> parse_decimal_number(std::string_view text);

// True when `text` begins with `prefix` (byte comparison).
inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Splits at `separator`, skipping empty items (doubled, leading or trailing
// separators).
template <typename Visit>
void for_each_item(std::string_view list, char separator, Visit&& visit) {
  while (!list.empty()) {
    std::size_t end = list.find(separator);
    std::string_view item = list.substr(0, end);
    if (!item.empty()) visit(item);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
}

// The value of the last item "<name>=<value>" of the option string
// `options` ("user" gives the name a user mount recorded, "addr" an NFS
// server's address); absent when there is none.
std::optional<std::string> option_value(std::string_view options, std::string_view name);

// The edit distance of two words: insertions, deletions, substitutions and
// swaps of two neighbouring characters each count one.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The one word of `words` that `typed` is a slip away from (edit distance 1;
// `typed` at least 4 characters long and not itself one of them), or absent
// when none is or several are.
std::optional<std::string_view> nearest_word(std::string_view typed,
                                             const std::vector<std::string_view>& words);

}  // namespace tarnwick
