// SPDX-License-Identifier: MIT
// The kernel's identity of a mount, and what is mounted in this process's
// namespace now: how a line of the side table is matched to the very mount
// it describes, and recognised once that mount is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tables/mount_info.h"

namespace tarnwick {

// A mount's ID. `unique`: the 64-bit ID the kernel never hands out twice
// (statx STATX_MNT_ID_UNIQUE, Linux 6.8); otherwise the reusable one that
// /proc/self/mountinfo shows, which only names the same mount together with
// its node and source.
struct MountId {
  bool unique = false;
  std::uint64_t value = 0;

  bool operator==(const MountId&) const = default;
};

// The ID of the mount that holds `path` (relative to `directory`, which may
// be AT_FDCWD), neither following a last symbolic link nor triggering an
// automount; absent when the kernel tells no mount ID (before Linux 5.8) or
// the path cannot be looked up. With `root_only`, also absent when the
// path is not the root of a mount (nothing is mounted on it) as far as the
// kernel tells.
std::optional<MountId> mount_id_at(int directory, const char* path, bool root_only);

// The lines of a mountinfo text (parse_mount_info_line); lines that do not
// parse are left out.
std::vector<MountInfo> parse_mount_infos(std::string_view text);

// What is mounted now, asked of the kernel on first need and then kept (a
// value for one rewrite or one listing). The two calls that reach the
// kernel are members, so that tests can play it.
struct MountsNow {
  MountsNow();

  // Asks after the mount whose unique ID is `unique` (statmount): 1 with
  // `reusable` its reusable ID; 0 when no such mount is in this namespace;
  // -1 when the kernel cannot tell.
  std::function<int(std::uint64_t unique, std::uint64_t& reusable)> ask_unique;
  // The text of /proc/self/mountinfo; absent when it cannot be read.
  std::function<std::optional<std::string>()> read_mountinfo;

  // Whether the mount `id` exists in this namespace; a reusable ID counts
  // only with the same node and source. When the kernel's table cannot be
  // read, everything counts as there (nothing is dropped on a guess).
  bool exists(const MountId& id, const std::string& node, const std::string& source);

  // The reusable ID of the mount `id` names, when it exists.
  std::optional<std::uint64_t> reusable_id(const MountId& id, const std::string& node,
                                           const std::string& source);

  // The mountinfo lines (read on the first call); empty when unreadable.
  const std::vector<MountInfo>& lines();
  bool readable();

 private:
  bool read_ = false;
  bool readable_ = false;
  std::vector<MountInfo> lines_;
};

}  // namespace tarnwick
