// SPDX-License-Identifier: MIT
// The user-entry rules: what the option words of an /etc/fstab entry and of
// an /etc/mtab record grant a caller who is not root. mount and umount both
// decide by these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Which of the user-entry words an option string carries. Each counts when
// the last of it and its "no" form is the plain one ("user,nouser": not),
// as the option parse of mount decides; only whole items count ("user=x" is
// not "user").
struct UserEntryWords {
  bool user = false;   // the user who mounted it may unmount it
  bool users = false;  // every user may mount and unmount it
  bool owner = false;  // the owner of the device node may
};
UserEntryWords user_entry_words(std::string_view options);

// True when the options carry "user", "users" or "owner" (absent: false).
bool names_user_mount(const std::optional<std::string>& options);

// True when `device` is a node under /dev/ whose owner is the caller (the
// real user ID), as an "owner" entry asks. Only nodes under /dev/ count:
// elsewhere the caller could own the path.
bool caller_owns_device(const std::string& device);

}  // namespace tarnwick
