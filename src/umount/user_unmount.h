// SPDX-License-Identifier: MIT
// The rules for a caller who is not root: which /etc/mtab records such a
// caller may unmount, by the /etc/fstab entry of the same spec and node.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/file_identity.h"
#include "support/handles.h"
#include "tables/mount_chain.h"
#include "tables/mount_table.h"
#include "tables/record_identity.h"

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

// What the kernel shows of the mount found at a record's node.
struct FoundMount {
  std::optional<std::uint64_t> mount_id;  // absent where statx has no STATX_MNT_ID (before 5.8)
  FileIdentity root;                      // the mount's root: its device and inode
  std::string type;                       // as mountinfo names it
  std::string source;
};

// How a path the record names looks to the caller, found without following
// a symbolic link; absent when the caller cannot reach it so.
using CallerLook = std::function<std::optional<struct stat>(const std::string& path)>;

// True when `found` is the mount `record` stands for: the mount ID of
// `identity` where it has one; then for a record with "loop=", or whose spec
// is a block device, that device is the one the mount is on; for a bind
// (type "none", or "bind" among the options) the mount's root is the very
// file or directory the spec names; for any other record the kernel names
// the same source. The type is the record's, except for a bind.
bool found_mount_is_recorded(const FoundMount& found, const MountEntry& record,
                             const RecordIdentity& identity, const CallerLook& look);

// Where a caller who is not root has the kernel unmount `record`: the
// directory holding the record's node opened as the caller and through no
// symbolic link (held in `pinned_parent`; a mount point cannot be renamed,
// nor anything renamed over it, so the name in that directory keeps leading
// to the mount found there), and the name in it. The mount found there
// must be the recorded one (found_mount_is_recorded); a node that is no
// mount at all is left to the kernel to say so. Absent when the caller is
// to be refused: a link on the way or at the node, a directory that does
// not open, another mount than the recorded one; or, with `shortage` set
// to the errno, when a call failed for want of descriptors or memory
// (EMFILE, ENFILE, ENOMEM; 0 otherwise).
std::optional<std::string> pin_recorded_mount(const MountEntry& record,
                                              const RecordIdentity& identity,
                                              UniqueFd& pinned_parent, int& shortage);

// The file a loop binding made for `record` must still be bound to before a
// caller who is not root may have it released (or the mount on it
// unmounted): the identity noted when it was bound, else the record's spec
// as the caller reaches it without symbolic links. Absent when neither is
// known.
std::optional<FileIdentity> expected_loop_backing(const MountEntry& record,
                                                  const RecordIdentity& identity);

}  // namespace tarnwick
