// SPDX-License-Identifier: MIT
// The -t type lists and -O option lists, as the command line and fstab
// give them.
//
// Input: a type, a list and an option string, separated by NUL bytes (the
// list absent when the input has no second NUL). Checked besides the
// sanitizers: "swap" never matches; a "no" in front of a list that has none
// inverts its answer, unless the list refuses the type outright; a "no" in
// front of an option item inverts its answer; a list of options holds when
// and only when each of its items holds; an item with a comma in it never
// is one option.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "support/list_match.h"
#include "support/text.h"

namespace {

using namespace tarnwick;
using fuzz::check;

// True when an item of the list is "no" + `type`.
bool refuses_outright(std::string_view type, std::string_view list) {
  std::string refusal = "no" + std::string(type);
  std::size_t at = 0;
  while (true) {
    std::size_t end = list.find(',', at);
    if (list.substr(at, end - at) == refusal) return true;
    if (end == std::string_view::npos) return false;
    at = end + 1;
  }
}

void check_type_list(const std::string& type, const std::optional<std::string>& list) {
  bool matches = type_list_matches(type, list);
  if (type == "swap") check(!matches);
  if (!list) {
    check(matches == (type != "swap"));
    return;
  }
  if (type == "swap" || starts_with(*list, "no")) return;
  bool inverted = type_list_matches(type, "no" + *list);
  if (refuses_outright(type, *list)) {
    check(!inverted);
  } else {
    check(inverted == !matches);
  }
}

void check_options(const std::string& options, const std::string& items) {
  bool all = true;
  for_each_item(items, ',', [&](std::string_view item) {
    bool holds = option_matches(options, item);
    all = all && holds;
    if (!starts_with(item, "no")) check(option_matches(options, "no" + std::string(item)) == !holds);
  });
  check(option_list_matches(options, items) == all);
  check(option_list_matches(options, std::nullopt));
  if (items.find(',') != std::string::npos && !starts_with(items, "no"))
    check(!option_matches(options, items));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  std::string type = input.field('\0');
  std::optional<std::string> list;
  std::string rest = input.rest();
  fuzz::Input tail(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  if (rest.find('\0') != std::string::npos) list = tail.field('\0');
  std::string options = tail.rest();

  check_type_list(type, list);
  check_options(options, list.value_or(type));
  return 0;
}
