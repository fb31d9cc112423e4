// SPDX-License-Identifier: MIT
// The kernel's own list of the mounts of this namespace (/proc/self/mountinfo):
// which mount sits on which, for the unmounts that take a whole tree
// (umount -R) or every mount of one file system (umount -A).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

inline constexpr const char* PROC_SELF_MOUNTINFO_PATH = "/proc/self/mountinfo";

// One line of mountinfo, the fields this program uses, unescaped.
struct MountInfoEntry {
  int id = 0;
  int parent = 0;
  std::string device;       // "major:minor" of the file system
  std::string root;         // the file system's directory mounted here
  std::string mount_point;
  std::string type;
  std::string source;
};

// The entry on one line (no newline), or absent for a line that does not
// hold the fields up to the source (the optional fields ended by "-").
std::optional<MountInfoEntry> parse_mount_info_line(std::string_view line);

// Every entry of `path` in file order (the order mounts were made in);
// empty when it cannot be read. Lines that do not parse are skipped.
std::vector<MountInfoEntry> read_mount_info(const char* path = PROC_SELF_MOUNTINFO_PATH);

// The mounts of the tree whose top is the last mount on `mount_point`, the
// top included, ordered so that every mount comes before the one it sits on
// (deepest first; of the mounts on one parent the later made first): the
// order a tree can be unmounted in. Empty when nothing is mounted there.
std::vector<const MountInfoEntry*> mount_tree(const std::vector<MountInfoEntry>& entries,
                                              const std::string& mount_point);

// The mounts of the file system `device` ("major:minor"), the last made
// first.
std::vector<const MountInfoEntry*> mounts_of_device(const std::vector<MountInfoEntry>& entries,
                                                    const std::string& device);

}  // namespace tarnwick
