// SPDX-License-Identifier: MIT
#include "tables/mount_info.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "support/handles.h"
#include "tables/mount_table.h"

namespace tarnwick {

namespace {

// The next blank-separated field of `rest`, taken off it; absent at the end.
std::optional<std::string_view> next_field(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::size_t blank = rest.find(' ');
  std::string_view field = rest.substr(0, blank);
  rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank);
  return field;
}

std::optional<int> number(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string unescaped(std::string_view field) { return unescape_field(std::string(field)); }

}  // namespace

std::optional<MountInfoEntry> parse_mount_info_line(std::string_view line) {
  // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
  std::string_view rest = line;
  std::optional<std::string_view> fields[6];
  for (auto& field : fields)
    if (!(field = next_field(rest))) return std::nullopt;
  std::optional<int> id = number(*fields[0]);
  std::optional<int> parent = number(*fields[1]);
  if (!id || !parent) return std::nullopt;
  std::optional<std::string_view> word;
  while ((word = next_field(rest)) && *word != "-") {
  }
  if (!word) return std::nullopt;
  std::optional<std::string_view> type = next_field(rest);
  std::optional<std::string_view> source = next_field(rest);
  if (!type || !source) return std::nullopt;
  return MountInfoEntry{*id,          *parent,           std::string(*fields[2]), unescaped(*fields[3]),
                        unescaped(*fields[4]), unescaped(*type), unescaped(*source)};
}

std::vector<MountInfoEntry> read_mount_info(const char* path) {
  std::vector<MountInfoEntry> entries;
  UniqueFile file(std::fopen(path, "re"));
  if (!file) return entries;
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file.get())) > 0) {
    std::string_view text(line, static_cast<std::size_t>(length));
    if (text.back() == '\n') text.remove_suffix(1);
    if (std::optional<MountInfoEntry> entry = parse_mount_info_line(text))
      entries.push_back(std::move(*entry));
  }
  std::free(line);
  return entries;
}

std::vector<const MountInfoEntry*> mount_tree(const std::vector<MountInfoEntry>& entries,
                                              const std::string& mount_point) {
  std::vector<const MountInfoEntry*> order;
  const MountInfoEntry* top = nullptr;
  for (const MountInfoEntry& entry : entries)
    if (entry.mount_point == mount_point) top = &entry;
  if (top == nullptr) return order;
  // Each mount's children, the later made first, then the mount itself. The
  // kernel's IDs are unique, so no mount is met twice; the depth is bounded
  // by the number of entries, which the explicit stack keeps off the call
  // stack.
  struct Step {
    const MountInfoEntry* mount;
    bool children_done;
  };
  std::vector<Step> stack{{top, false}};
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    if (step.children_done) {
      order.push_back(step.mount);
      continue;
    }
    stack.push_back({step.mount, true});
    // Pushed in file order, so the later children come off the stack first.
    for (const MountInfoEntry& entry : entries)
      if (entry.parent == step.mount->id && entry.id != step.mount->id &&
          order.size() + stack.size() <= entries.size())
        stack.push_back({&entry, false});
  }
  return order;
}

std::vector<const MountInfoEntry*> mounts_of_device(const std::vector<MountInfoEntry>& entries,
                                                    const std::string& device) {
  std::vector<const MountInfoEntry*> found;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
    if (entry->device == device) found.push_back(&*entry);
  return found;
}

}  // namespace tarnwick
