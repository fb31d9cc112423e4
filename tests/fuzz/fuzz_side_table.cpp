// SPDX-License-Identifier: MIT
// Fuzzes the reader of our side table (/run/tarnwick/mounts): arbitrary
// bytes as a whole table and as one line. Checked besides the sanitizers:
// every record read is written again as one line that reads back as the
// same record, and a line read whole is at most MAX_SIDE_LINE long.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tables/side_table.h"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void round_trip(const tarnwick::SideRecord& record) {
  std::optional<std::string> line = tarnwick::format_side_line(record);
  check(line.has_value());
  check(!line->empty() && line->back() == '\n');
  std::string_view body(line->data(), line->size() - 1);
  check(body.find('\n') == std::string_view::npos);
  std::optional<tarnwick::SideRecord> again = tarnwick::parse_side_line(body);
  check(again.has_value() && *again == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const tarnwick::SideRecord& record : tarnwick::parse_side_table(text)) round_trip(record);
  if (std::optional<tarnwick::SideRecord> record = tarnwick::parse_side_line(text)) {
    check(size <= tarnwick::MAX_SIDE_LINE);
    round_trip(*record);
  }
  std::optional<std::string> value = tarnwick::unescape_side_value(text);
  if (value) check(tarnwick::unescape_side_value(tarnwick::escape_side_value(*value)) == value);
  return 0;
}
