// SPDX-License-Identifier: MIT
#include "tables/mount_info.h"

#include <sys/sysmacros.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "support/handles.h"
#include "tables/mount_table.h"

namespace tarnwick {

namespace {

// The next blank-separated field of `rest`, taken off its front; empty
// when there is none.
std::string_view next_field(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::size_t blank = rest.find(' ');
  std::string_view field = rest.substr(0, blank);
  rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank);
  return field;
}

template <typename Number>
bool read_number(std::string_view text, Number& value) {
  if (text.empty()) return false;
  auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
  return problem == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<MountInfo> parse_mount_info_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string_view rest = line;
  MountInfo info;
  if (!read_number(next_field(rest), info.mount_id)) return std::nullopt;
  if (!read_number(next_field(rest), info.parent_id)) return std::nullopt;
  std::string_view numbers = next_field(rest);
  std::size_t colon = numbers.find(':');
  unsigned major_number = 0;
  unsigned minor_number = 0;
  if (colon == std::string_view::npos || !read_number(numbers.substr(0, colon), major_number) ||
      !read_number(numbers.substr(colon + 1), minor_number))
    return std::nullopt;
  info.device = makedev(major_number, minor_number);
  std::string_view root = next_field(rest);
  std::string_view point = next_field(rest);
  if (root.empty() || point.empty()) return std::nullopt;
  // The mount's options, then optional fields up to a lone "-".
  if (next_field(rest).empty()) return std::nullopt;
  for (;;) {
    std::string_view field = next_field(rest);
    if (field.empty()) return std::nullopt;
    if (field == "-") break;
  }
  std::string_view type = next_field(rest);
  std::string_view source = next_field(rest);
  if (type.empty() || source.empty()) return std::nullopt;
  info.root = unescape_field(std::string(root));
  info.point = unescape_field(std::string(point));
  info.type = unescape_field(std::string(type));
  info.source = unescape_field(std::string(source));
  return info;
}

std::optional<MountInfo> find_mount_info(const std::function<bool(const MountInfo&)>& wanted,
                                         bool last) {
  UniqueFile list(std::fopen("/proc/self/mountinfo", "re"));
  if (!list) return std::nullopt;
  char* line = nullptr;
  std::size_t capacity = 0;
  std::optional<MountInfo> found;
  ssize_t length;
  while ((length = getline(&line, &capacity, list.get())) > 0) {
    std::optional<MountInfo> info =
        parse_mount_info_line(std::string_view(line, static_cast<std::size_t>(length)));
    if (!info || !wanted(*info)) continue;
    found = std::move(info);
    if (!last) break;
  }
  std::free(line);
  return found;
}

std::vector<MountInfo> read_mount_info() {
  std::vector<MountInfo> mounts;
  UniqueFile list(std::fopen("/proc/self/mountinfo", "re"));
  if (!list) return mounts;
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, list.get())) > 0) {
    if (std::optional<MountInfo> info =
            parse_mount_info_line(std::string_view(line, static_cast<std::size_t>(length))))
      mounts.push_back(std::move(*info));
  }
  std::free(line);
  return mounts;
}

std::vector<const MountInfo*> mount_tree(const std::vector<MountInfo>& mounts,
                                         const std::string& point) {
  std::vector<const MountInfo*> order;
  const MountInfo* top = nullptr;
  for (const MountInfo& mount : mounts)
    if (mount.point == point) top = &mount;
  if (top == nullptr) return order;
  // Each mount's children, the later made first, then the mount itself, with
  // a stack of our own rather than the call stack. The kernel's IDs are
  // unique; in a list that is not (a cycle), no more steps are taken once
  // as many were as the list has lines.
  struct Step {
    const MountInfo* mount;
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
    // Pushed in list order, so the later children come off the stack first.
    for (const MountInfo& mount : mounts)
      if (mount.parent_id == step.mount->mount_id && &mount != step.mount &&
          order.size() + stack.size() <= mounts.size())
        stack.push_back({&mount, false});
  }
  return order;
}

std::vector<const MountInfo*> mounts_of_device(const std::vector<MountInfo>& mounts,
                                               dev_t device) {
  std::vector<const MountInfo*> found;
  for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount)
    if (mount->device == device) found.push_back(&*mount);
  return found;
}

}  // namespace tarnwick
