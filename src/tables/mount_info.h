// SPDX-License-Identifier: MIT
// The kernel's own list of this process's mounts, /proc/self/mountinfo: one
// line per mount, with the mount's ID, its device, the path of its root in
// the file system, where it is mounted, its type and its source.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct MountInfo {
  std::uint64_t mount_id = 0;
  std::uint64_t parent_id = 0;
  dev_t device = 0;     // the file system's device number (st_dev of its files)
  std::string root;     // the mount's root within its file system
  std::string point;    // where it is mounted, as this process sees it
  std::string type;     // the file-system type ("fuse.sshfs": type.subtype)
  std::string source;   // what the mount was made from ("none" when nothing)
};

// One line of mountinfo (the newline may be there or not), its escapes
// ("\040") undone. Absent for a line that is not one: fewer fields than the
// format has, no " - " separator, a number that does not read.
std::optional<MountInfo> parse_mount_info_line(std::string_view line);

// The first mount of /proc/self/mountinfo for which `wanted` holds when
// `last` is false, else the last; absent when none does or the list cannot
// be read.
std::optional<MountInfo> find_mount_info(const std::function<bool(const MountInfo&)>& wanted,
                                         bool last = false);

}  // namespace tarnwick
