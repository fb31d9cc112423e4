// SPDX-License-Identifier: MIT
// Who may unmount what, for a caller who is not root: the decision by the
// fstab entry of the record's spec and node.
#include "umount/user_unmount.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// These two answer the ownership question for the decision, so the cases do not depend on who runs
// the tests or on which devices exist.
bool owns_every_device(const std::string&) { return true; }
bool owns_no_device(const std::string&) { return false; }

// One decision: what fstab allows, what the record says, who asks, and the expected answer. user
// is filled only where the right is only_named_user and is empty otherwise.
struct Case {
  const char* fstab_options;  // null: no fstab entry
  const char* record_options;
  const char* caller;         // null: no name in the password database
  bool owns_device;
  UnmountRight right;
  const char* user;
};

class Permission : public ::testing::TestWithParam<Case> {};

// Entry and record share spec, node and type, so only the options, the caller and the ownership of
// the device can change the outcome.
TEST_P(Permission, ByTheEntry) {
  const Case& c = GetParam();
  MountEntry record{"/dev/sdb1", "/media/stick", "vfat", c.record_options, 0, 0};
  // The entry is built even when there is none to pass, and a std::string must not be made from a
  // null pointer, hence the empty text.
  MountEntry entry{"/dev/sdb1", "/media/stick", "vfat", c.fstab_options ? c.fstab_options : "", 0, 0};
  std::optional<std::string> caller;
  // Left without a value for a null caller, which is different from a caller with an empty name.
  if (c.caller) caller = c.caller;
  UnmountPermission permission = unmount_permission(
      c.fstab_options ? &entry : nullptr, record, caller,
      c.owns_device ? owns_every_device : owns_no_device);
  EXPECT_EQ(permission.right, c.right);
  EXPECT_EQ(permission.user, c.user);
}

// The fstab options decide first. "users" allows tester even when the record says user=other;
// "user" needs a matching user= in the record; "owner" needs the device. With "owner,user" and a
// device not owned, the user rule still applies and names other. Under "defaults", or with no
// entry, neither a matching name nor an owned device helps.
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

namespace tarnwick {
namespace {

// The files the records below name, as a caller would find them: a block
// device (8:17), a loop device (7:3), a directory and a file; nothing else.
std::optional<struct stat> look_in_a_small_world(const std::string& path) {
  // The braces zero the structure, so the fields a branch does not set are 0 and not leftovers
  // from the stack.
  struct stat info {};
  if (path == "/dev/sdb1") {
    info.st_mode = S_IFBLK | 0660;
    // For a device node st_rdev is the device it stands for, which is what a mount of it shows;
    // st_dev would be the file system the node lies on.
    info.st_rdev = makedev(8, 17);
  } else if (path == "/dev/loop3") {
    info.st_mode = S_IFBLK | 0660;
    info.st_rdev = makedev(7, 3);
  } else if (path == "/home/u/share") {
    info.st_mode = S_IFDIR | 0755;
    // A bind mount shows the file system and the inode of its source directory, so here st_dev and
    // st_ino identify it.
    info.st_dev = makedev(8, 2);
    info.st_ino = 4711;
  } else if (path == "/home/u/disk.img") {
    info.st_mode = S_IFREG | 0644;
    // The image lies on 8:2, but a mount of it is on a loop device such as 7:3. The image's own
    // numbers therefore cannot match, and the loop= option has to lead to the device.
    info.st_dev = makedev(8, 2);
    info.st_ino = 99;
  } else {
    // Plays a path the caller cannot find, as /dev/loop9 and /home/u/gone are below.
    return std::nullopt;
  }
  return info;
}

// The first four fields are what was recorded and found is what is mounted now; why describes the
// case in the failure message.
struct Found {
  const char* spec;
  const char* type;
  const char* opts;
  std::optional<std::uint64_t> recorded_id;  // the side table's, when there is one
  FoundMount found;
  bool recorded;
  const char* why;
};

class FoundAtTheNode : public ::testing::TestWithParam<Found> {};

TEST_P(FoundAtTheNode, IsTheRecordedMount) {
  const Found& c = GetParam();
  // The node is the same in each case, so it is never the reason for a difference.
  MountEntry record{c.spec, "/home/u/mnt", c.type, c.opts, 0, 0};
  RecordIdentity identity;
  // An empty recorded_id leaves the identity without a mount ID, and the comparison has to rest on
  // device, root, type and source.
  identity.mount_id = c.recorded_id;
  EXPECT_EQ(found_mount_is_recorded(c.found, record, identity, look_in_a_small_world), c.recorded)
      << c.why;
}

FoundMount mount_of(std::uint64_t id, dev_t device, ino_t root, const char* type,
                    const char* source) {
  // The inner braces pair the device number with the inode of the mount's root, the two numbers a
  // bind is compared by.
  return FoundMount{id, {device, root}, type, source};
}

// Major number 0 is what Linux gives to file systems without a block device, such as tmpfs, so
// this number leads to no device node.
const dev_t ANONYMOUS = makedev(0, 51);

// Numbers count for more than names. 8:17 matches /dev/sdb1 even under a by-label source, while
// 8:18 fails with the right name. A noted ID of 41 against 40 fails although all the words agree.
// Where the spec is no path, as with tmpfs and NFS, source and type decide. A path that cannot be
// looked up gives false, even for /dev/loop9 with matching names.
INSTANTIATE_TEST_SUITE_P(
    Records, FoundAtTheNode,
    ::testing::Values(
        Found{"none", "tmpfs", "rw", {}, mount_of(40, ANONYMOUS, 1, "tmpfs", "none"), true,
              "source and type as recorded"},
        Found{"none", "tmpfs", "rw", {}, mount_of(40, ANONYMOUS, 1, "tmpfs", "secret"), false,
              "another source"},
        Found{"none", "tmpfs", "rw", {}, mount_of(40, ANONYMOUS, 1, "ramfs", "none"), false,
              "another type"},
        Found{"none", "tmpfs", "rw", 40, mount_of(40, ANONYMOUS, 1, "tmpfs", "none"), true,
              "the noted mount ID"},
        Found{"none", "tmpfs", "rw", 41, mount_of(40, ANONYMOUS, 1, "tmpfs", "none"), false,
              "another mount of the same words"},
        Found{"/dev/sdb1", "vfat", "rw", {}, mount_of(40, makedev(8, 17), 1, "vfat", "/dev/sdb1"),
              true, "the device named"},
        Found{"/dev/sdb1", "vfat", "rw", {},
              mount_of(40, makedev(8, 17), 1, "vfat", "/dev/disk/by-label/STICK"), true,
              "the device under another name"},
        Found{"/dev/sdb1", "vfat", "rw", {}, mount_of(40, makedev(8, 18), 1, "vfat", "/dev/sdb1"),
              false, "another device of the same name"},
        Found{"/home/u/disk.img", "ext2", "rw,loop=/dev/loop3", {},
              mount_of(40, makedev(7, 3), 2, "ext2", "/dev/loop3"), true, "on the loop= device"},
        Found{"/home/u/disk.img", "ext2", "rw,loop=/dev/loop3", {},
              mount_of(40, makedev(7, 4), 2, "ext2", "/dev/loop3"), false,
              "on another loop device"},
        Found{"/home/u/disk.img", "ext2", "rw,loop=/dev/loop9", {},
              mount_of(40, makedev(7, 9), 2, "ext2", "/dev/loop9"), false,
              "a loop= device the caller cannot find"},
        Found{"/home/u/share", "none", "rw,bind", {},
              mount_of(40, makedev(8, 2), 4711, "ext4", "/dev/sda2"), true,
              "a bind of the directory named"},
        Found{"/home/u/share", "none", "rw,bind", {},
              mount_of(40, makedev(8, 2), 4712, "ext4", "/dev/sda2"), false,
              "a bind of another directory"},
        Found{"/home/u/gone", "none", "rw,bind", {},
              mount_of(40, makedev(8, 2), 4711, "ext4", "/dev/sda2"), false,
              "a bind source the caller cannot reach"},
        Found{"server:/export", "nfs", "rw,addr=10.0.0.9", {},
              mount_of(40, makedev(0, 60), 1, "nfs", "server:/export"), true, "an NFS export"},
        Found{"server:/export", "nfs", "rw,addr=10.0.0.9", {},
              mount_of(40, makedev(0, 60), 1, "nfs", "server:/other"), false,
              "another NFS export"}));

}  // namespace
}  // namespace tarnwick
