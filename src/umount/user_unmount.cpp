// SPDX-License-Identifier: MIT
#include "umount/user_unmount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <unistd.h>

#include "support/caller_access.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/text.h"
#include "tables/mount_chain.h"
#include "tables/mount_info.h"
#include "tables/user_entry.h"

namespace tarnwick {

// Decides whether a caller who is not root may unmount a record, and ties the record to the mount
// really found at its node. check_user_unmount judges by the words of the fstab entry.
// pin_recorded_mount opens the node with the caller's rights, has describe_mount and
// found_mount_is_recorded compare what is there with the record, and returns a path through a
// directory descriptor that must stay open while the path is used.
UnmountPermission unmount_permission(const MountEntry* fstab_entry, const MountEntry& record,
                                     const std::optional<std::string>& caller,
                                     bool (*caller_owns_device)(const std::string& device)) {
  if (fstab_entry == nullptr) return {};
  UserEntryWords words = user_entry_words(fstab_entry->opts);
  if (words.users) return {UnmountRight::allowed, {}};
  // The name comes from the record, not from fstab: with "user" in fstab and "user=ann" in the
  // record, ann is allowed and anyone else is told that only ann may.
  std::optional<std::string> mounted_by = option_value(record.opts, "user");
  if (words.user && mounted_by && caller && *mounted_by == *caller)
    return {UnmountRight::allowed, {}};
  // Tested before the refusal below, so with both "user" and "owner" in fstab the device's owner
  // may unmount what another user mounted.
  if (words.owner && caller_owns_device(record.spec)) return {UnmountRight::allowed, {}};
  if (words.user && mounted_by) return {UnmountRight::only_named_user, *mounted_by};
  return {};
}

std::optional<int> check_user_unmount(MountTables& tables, const MountEntry& record) {
  UnmountPermission permission =
      unmount_permission(fstab_find_entry(tables, record.spec, record.node), record,
                         caller_user_name(), caller_owns_device);
  switch (permission.right) {
    case UnmountRight::allowed: return std::nullopt;
    case UnmountRight::only_named_user:
      error(_("umount: only %s can unmount %s from %s"), permission.user.c_str(),
            record.spec.c_str(), record.node.c_str());
      return EXIT_USAGE;
    case UnmountRight::only_root: break;
  }
  return refuse_user_unmount(record);
}

int refuse_user_unmount(const MountEntry& record) {
  error(_("umount: only root can unmount %s from %s"), record.spec.c_str(), record.node.c_str());
  return EXIT_USAGE;
}

namespace {

bool is_bind_record(const MountEntry& record) {
  bool bind = record.type == "none";
  for_each_item(record.opts, ',',
                [&](std::string_view item) { bind |= item == "bind" || item == "rbind"; });
  return bind;
}

// The block device `path` names, as the caller finds it.
std::optional<dev_t> block_device_of(const CallerLook& look, const std::string& path) {
  // A spec such as "tmpfs" is no path; looked up, it would be taken relative to the working
  // directory.
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::optional<struct stat> info = look(path);
  if (!info || !S_ISBLK(info->st_mode)) return std::nullopt;
  return info->st_rdev;
}

// Switches no identity itself: it relies on the CallerFsIdentity that pin_recorded_mount keeps
// alive around the call.
std::optional<struct stat> look_as_caller(const std::string& path) {
  return look_without_symlinks(path);
}

// What the kernel shows of the mount whose root `top` is open on.
std::optional<FoundMount> describe_mount(int top) {
  struct statx info {};
  if (statx(top, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_MNT_ID,
            &info) != 0)
    return std::nullopt;
  FoundMount found;
  found.root = {makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino};
  std::optional<MountInfo> listed;
  // The kernel sets this bit only when it filled in stx_mnt_id; without it the field means
  // nothing.
  if (info.stx_mask & STATX_MNT_ID) {
    found.mount_id = info.stx_mnt_id;
    listed = find_mount_info([&](const MountInfo& mount) { return mount.mount_id == info.stx_mnt_id; });
  } else {
    // Without the ID the mount is the last one listed on the path the
    // descriptor reaches: the top of what is stacked there.
    char reached[PATH_MAX];
    // readlink adds no terminating NUL, so the text is built from the returned length.
    ssize_t length = readlink(descriptor_path(top).c_str(), reached, sizeof reached - 1);
    if (length < 0) return std::nullopt;
    std::string path(reached, static_cast<std::size_t>(length));
    listed = find_mount_info([&](const MountInfo& mount) { return mount.point == path; }, true);
  }
  if (!listed) return std::nullopt;
  found.type = listed->type;
  found.source = listed->source;
  return found;
}

}  // namespace

bool found_mount_is_recorded(const FoundMount& found, const MountEntry& record,
                             const RecordIdentity& identity, const CallerLook& look) {
  // An absent found.mount_id differs from a noted one too, so a record with a noted ID is refused
  // where the kernel gives none.
  if (identity.mount_id && found.mount_id != identity.mount_id) return false;
  // Comes before the type comparison, because a bind recorded as "none" would never equal the type
  // the kernel lists.
  if (is_bind_record(record)) {
    std::optional<struct stat> source =
        starts_with(record.spec, "/") ? look(record.spec) : std::nullopt;
    return source && identity_of(*source) == found.root;
  }
  if (record.type != found.type) return false;
  if (std::optional<std::string> loop = option_value(record.opts, "loop"))
    return block_device_of(look, *loop) == found.root.device;
  if (std::optional<dev_t> device = block_device_of(look, record.spec))
    return *device == found.root.device;
  return record.spec == found.source;
}

std::optional<std::string> pin_recorded_mount(const MountEntry& record,
                                              const RecordIdentity& identity,
                                              UniqueFd& pinned_parent, int& shortage) {
  shortage = 0;
  // A call that failed for want of descriptors or memory says nothing of
  // the caller's rights: that is said as what it is.
  auto failed = [&shortage]() -> std::optional<std::string> {
    // errno must still be that of the failed call, so nothing that may change it can come between
    // the two.
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) shortage = errno;
    return std::nullopt;
  };
  CallerFsIdentity as_caller;
  std::optional<PathInDirectory> parent = open_parent_without_symlinks(record.node);
  if (!parent) return failed();
  // The lookup of the name crosses into what is mounted there.
  UniqueFd top(openat(parent->directory.get(), parent->name.c_str(),
                      O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (top) {
    struct stat info;
    if (fstat(top.get(), &info) != 0) return failed();
    // O_PATH with O_NOFOLLOW opens a final symbolic link itself instead of failing, so the link
    // has to be turned away here.
    if (S_ISLNK(info.st_mode)) return std::nullopt;
    struct statx root {};
    // The condition of ?: is the whole && expression: when statx fails, or the kernel does not
    // report the mount root attribute, describe_mount finding a listed mount decides instead.
    bool mount_root = statx(top.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &root) == 0 &&
                      (root.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0
                          ? (root.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0
                          : describe_mount(top.get()).has_value();
    if (mount_root) {
      std::optional<FoundMount> found = describe_mount(top.get());
      if (!found) return failed();
      if (!found_mount_is_recorded(*found, record, identity, look_as_caller)) return std::nullopt;
    }
  } else if (errno != ENOENT) {
    // ENOENT alone passes: a missing name still yields a path, and the kernel call gives the
    // answer.
    return failed();
  }
  // The descriptor on the mount's root goes before the kernel call: a mount
  // still open somewhere is busy to umount2.
  top.reset();
  // Moved before the path is built, since the next line takes the descriptor number from
  // pinned_parent. Closing it would leave the returned path leading nowhere.
  pinned_parent = std::move(parent->directory);
  return descriptor_path(pinned_parent.get()) + "/" + parent->name;
}

std::optional<FileIdentity> expected_loop_backing(const MountEntry& record,
                                                  const RecordIdentity& identity) {
  // The noted identity wins without a lookup, so a different file now at the spec's path does not
  // change the answer.
  if (identity.loop_backing) return identity.loop_backing;
  if (!starts_with(record.spec, "/")) return std::nullopt;
  // Must live across the lookup below, which is to see only what the caller could reach.
  CallerFsIdentity as_caller;
  std::optional<struct stat> backing = look_without_symlinks(record.spec);
  if (!backing) return std::nullopt;
  return identity_of(*backing);
}

}  // namespace tarnwick
