// SPDX-License-Identifier: MIT
#include "umount/user_unmount.h"

#include "support/caller_access.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/text.h"
#include "tables/mount_chain.h"
#include "tables/user_entry.h"

namespace tarnwick {

UnmountPermission unmount_permission(const MountEntry* fstab_entry, const MountEntry& record,
                                     const std::optional<std::string>& caller,
                                     bool (*caller_owns_device)(const std::string& device)) {
  if (fstab_entry == nullptr) return {};
  UserEntryWords words = user_entry_words(fstab_entry->opts);
  if (words.users) return {UnmountRight::allowed, {}};
  std::optional<std::string> mounted_by = option_value(record.opts, "user");
  if (words.user && mounted_by && caller && *mounted_by == *caller)
    return {UnmountRight::allowed, {}};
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

}  // namespace tarnwick
