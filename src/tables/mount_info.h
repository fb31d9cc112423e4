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
#include <vector>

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

// Every mount of /proc/self/mountinfo in the kernel's order (parents before
// the mounts made on them); empty when it cannot be read. Lines that do not
// parse are skipped.
std::vector<MountInfo> read_mount_info();

// The mounts of the tree whose top is the last mount on `point`, the top
// included, ordered so that every mount comes before the one it sits on
// (deepest first; of the mounts on one parent the later made first): the
// order a tree can be unmounted in (umount -R). Empty when nothing is
// mounted there.
std::vector<const MountInfo*> mount_tree(const std::vector<MountInfo>& mounts,
                                         const std::string& point);

// The mounts of the file system `device`, the last made first (umount -A).
std::vector<const MountInfo*> mounts_of_device(const std::vector<MountInfo>& mounts,
                                               dev_t device);

}  // namespace tarnwick
