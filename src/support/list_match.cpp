// SPDX-License-Identifier: MIT
#include "support/list_match.h"

#include "support/text.h"

namespace tarnwick {

namespace {

// Strips a leading "no" and reports whether it was there.
bool strip_negation(std::string_view& text) {
  if (!starts_with(text, "no")) return false;
  text.remove_prefix(2);
  return true;
}

}  // namespace

bool type_list_matches(std::string_view type, std::optional<std::string_view> list) {
  if (type == "swap") return false;
  if (!list) return true;
  std::string_view items = *list;
  // Only the first "no" of the list is taken off here: "nonfs,smbfs" leaves the items "nfs" and
  // "smbfs" with negated true, so nfs is refused and ext4 admitted.
  bool negated = strip_negation(items);
  // Empty items are compared too: an empty type matches an empty item, as
  // the list is split at every comma.
  while (true) {
    std::size_t end = items.find(',');
    std::string_view item = items.substr(0, end);
    // The first item that decides ends the walk: "ext4,nonfs" refuses nfs here, but "nfs,nonfs"
    // has already admitted it.
    if (starts_with(item, "no") && item.substr(2) == type) return false;
    if (item == type) return !negated;
    // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last item forever.
    if (end == std::string_view::npos) break;
    items.remove_prefix(end + 1);
  }
  return negated;
}

bool option_matches(std::string_view options, std::string_view item) {
  bool negated = strip_negation(item);
  bool found = false;
  for_each_item(options, ',', [&](std::string_view option) {
    if (option == item) found = true;
  });
  // For "noro" against "rw,user", found is false and negated true, so the item holds.
  return found != negated;
}

bool option_list_matches(std::string_view options, std::optional<std::string_view> list) {
  if (!list) return true;
  bool all = true;
  for_each_item(*list, ',', [&](std::string_view item) {
    if (!option_matches(options, item)) all = false;
  });
  return all;
}

bool entry_selected(std::string_view type, std::string_view options,
                    const std::optional<std::string>& type_list,
                    const std::optional<std::string>& test_options) {
  // An absent list stays absent; a present but empty type list would admit only an empty type.
  std::optional<std::string_view> types;
  if (type_list) types = *type_list;
  std::optional<std::string_view> tests;
  if (test_options) tests = *test_options;
  return type_list_matches(type, types) && option_list_matches(options, tests);
}

}  // namespace tarnwick
