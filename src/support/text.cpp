// SPDX-License-Identifier: MIT
#include "support/text.h"

#include <cerrno>
#include <cctype>
#include <cstdlib>

namespace tarnwick {

std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string result;
  result.reserve(size);
  for (std::string_view piece : pieces) result += piece;
  return result;
}

std::optional<std::string> join_options(const std::optional<std::string>& first,
                                        const std::optional<std::string>& second) {
  if (first && second) return concat({*first, ",", *second});
  if (first) return first;
  return second;
}

std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
  // strtoull alone would take a sign, leading blanks and trailing junk.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(copy.c_str(), &end, 0);
  if (errno != 0 || end != copy.c_str() + copy.size()) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

namespace {
bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }
}  // namespace

std::string printable(std::string_view text) { return octal_escape(text, is_control); }

void append_printable(std::string& out, std::string_view text) {
  append_octal_escaped(out, text, is_control);
}

std::optional<std::string> option_value(std::string_view options, std::string_view name) {
  std::optional<std::string> value;
  for_each_item(options, ',', [&](std::string_view item) {
    if (item.size() > name.size() && starts_with(item, name) && item[name.size()] == '=')
      value = std::string(item.substr(name.size() + 1));
  });
  return value;
}

}  // namespace tarnwick
