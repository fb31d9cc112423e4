// SPDX-License-Identifier: MIT
// The rules for a caller who is not root: which /etc/mtab records such a
// caller may unmount, by the /etc/fstab entry of the same spec and node.
#pragma once

#include <optional>
#include <string>

#include "tables/mount_chain.h"

namespace tarnwick {

// What the fstab entry of a record allows the caller.
enum class UnmountRight {
  allowed,          // "users"; "user" and the record names the caller; "owner" of the device
  only_named_user,  // "user", and the record names another user
  only_root,        // anything else, no fstab entry included
};

struct UnmountPermission {
  UnmountRight right = UnmountRight::only_root;
  std::string user;  // only_named_user: the user the record names
};

// The decision for `record` by `fstab_entry` (null when fstab has none of
// the record's spec and node), for the caller named `caller` (absent when
// the password database has no name for the caller). `caller_owns_device`
// answers whether the caller owns a device node (caller_owns_device of the
// user-entry rules, in the command).
UnmountPermission unmount_permission(const MountEntry* fstab_entry, const MountEntry& record,
                                     const std::optional<std::string>& caller,
                                     bool (*caller_owns_device)(const std::string& device));

// The check of a caller who is not root: absent when the caller may
// unmount `record` (by the fstab entry found in `tables`), else EXIT_USAGE
// after "umount: only %s can unmount %s from %s" or "umount: only root can
// unmount %s from %s".
std::optional<int> check_user_unmount(MountTables& tables, const MountEntry& record);

// The refusal of a record the caller may not reach: "umount: only root can
// unmount %s from %s"; returns EXIT_USAGE.
int refuse_user_unmount(const MountEntry& record);

}  // namespace tarnwick
