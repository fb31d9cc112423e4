// SPDX-License-Identifier: MIT
// Who may unmount what, for a caller who is not root: the decision by the
// fstab entry of the record's spec and node.
#include "umount/user_unmount.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

bool owns_every_device(const std::string&) { return true; }
bool owns_no_device(const std::string&) { return false; }

struct Case {
  const char* fstab_options;  // null: no fstab entry
  const char* record_options;
  const char* caller;         // null: no name in the password database
  bool owns_device;
  UnmountRight right;
  const char* user;
};

class Permission : public ::testing::TestWithParam<Case> {};

TEST_P(Permission, ByTheEntry) {
  const Case& c = GetParam();
  MountEntry record{"/dev/sdb1", "/media/stick", "vfat", c.record_options, 0, 0};
  MountEntry entry{"/dev/sdb1", "/media/stick", "vfat", c.fstab_options ? c.fstab_options : "", 0, 0};
  std::optional<std::string> caller;
  if (c.caller) caller = c.caller;
  UnmountPermission permission = unmount_permission(
      c.fstab_options ? &entry : nullptr, record, caller,
      c.owns_device ? owns_every_device : owns_no_device);
  EXPECT_EQ(permission.right, c.right);
  EXPECT_EQ(permission.user, c.user);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Permission,
    ::testing::Values(
        Case{"users", "rw", "tester", false, UnmountRight::allowed, ""},
        Case{"users", "rw,user=other", "tester", false, UnmountRight::allowed, ""},
        Case{"user", "rw,noexec,user=tester", "tester", false, UnmountRight::allowed, ""},
        Case{"user", "rw,user=other", "tester", false, UnmountRight::only_named_user, "other"},
        // The last "user=" of the record names the user.
        Case{"user", "rw,user=tester,user=other", "tester", false, UnmountRight::only_named_user,
             "other"},
        // "user=" is no "user", and "users=..." no "users".
        Case{"user=tester", "rw,user=tester", "tester", false, UnmountRight::only_root, ""},
        Case{"users=1", "rw", "tester", false, UnmountRight::only_root, ""},
        Case{"user", "rw", "tester", false, UnmountRight::only_root, ""},
        // A caller the password database does not name is not the user.
        Case{"user", "rw,user=tester", nullptr, false, UnmountRight::only_named_user, "tester"},
        Case{"user,nouser", "rw,user=tester", "tester", false, UnmountRight::only_root, ""},
        Case{"nousers,users", "rw", "tester", false, UnmountRight::allowed, ""},
        Case{"owner", "rw", "tester", true, UnmountRight::allowed, ""},
        Case{"owner", "rw,user=tester", "tester", false, UnmountRight::only_root, ""},
        Case{"owner,user", "rw,user=other", "tester", false, UnmountRight::only_named_user,
             "other"},
        Case{"defaults", "rw,user=tester", "tester", true, UnmountRight::only_root, ""},
        Case{nullptr, "rw,user=tester", "tester", true, UnmountRight::only_root, ""}));

}  // namespace
}  // namespace tarnwick
