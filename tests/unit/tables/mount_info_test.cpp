// SPDX-License-Identifier: MIT
// Lines of the kernel's mountinfo list: every field taken, escapes undone,
// and anything that is not such a line refused.
#include "tables/mount_info.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

// Checks the parser of single mountinfo lines and the functions that choose mounts from a parsed
// list. Parser tests give literal lines; the others build lists with at() and compare the ids of
// the mounts returned, since the order of the result matters as much as its members. That order
// puts a mount after those on top of it or below it, as taking mounts down one by one requires.
TEST(MountInfoLine, TheFieldsOfALine) {
  std::optional<MountInfo> info = parse_mount_info_line(
      "36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime master:1 shared:7 - ext3 /dev/root "
      "rw,errors=continue\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mount_id, 36u);
  EXPECT_EQ(info->parent_id, 35u);
  EXPECT_EQ(info->device, makedev(98, 0));
  EXPECT_EQ(info->root, "/mnt1");
  // Only the mount point holds an escape here, and \040 comes back as a blank.
  EXPECT_EQ(info->point, "/mnt/with space");
  EXPECT_EQ(info->type, "ext3");
  EXPECT_EQ(info->source, "/dev/root");
}

TEST(MountInfoLine, NoOptionalFields) {
  // The separator "-" follows the options directly, so type and source must be found by it and not
  // by a fixed column number.
  std::optional<MountInfo> info =
      parse_mount_info_line("512 30 0:61 / /tmp/x rw,relatime - fuse.sshfs user@host:/ rw");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, "fuse.sshfs");
  EXPECT_EQ(info->source, "user@host:/");
}

class NotALine : public ::testing::TestWithParam<const char*> {};

TEST_P(NotALine, Refused) { EXPECT_FALSE(parse_mount_info_line(GetParam())) << GetParam(); }

// Each line differs from a good one in a single way where it can: no "-" separator, nothing or
// only a type after it, a device without a colon or with a letter for its minor number, a signed
// id, and an id too large for 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Lines, NotALine,
    ::testing::Values("", "\n", "36", "36 35 98:0 / /mnt rw ext3 /dev/root rw",
                      "36 35 98:0 / /mnt rw -", "36 35 98:0 / /mnt rw - ext3",
                      "x 35 98:0 / /mnt rw - ext3 /dev/root rw",
                      "36 35 98-0 / /mnt rw - ext3 /dev/root rw",
                      "36 35 98:z / /mnt rw - ext3 /dev/root rw",
                      "-1 35 98:0 / /mnt rw - ext3 /dev/root rw",
                      "99999999999999999999999 35 98:0 / /mnt rw - ext3 /dev/root rw"));

// Builds a mount with the fields that tree and device lookups need; the rest are filler. The
// caller keeps ids unique, and a parent id that is not in the list, such as 0, marks the root.
MountInfo at(std::uint64_t id, std::uint64_t parent, const std::string& point,
             dev_t device = makedev(0, 1)) {
  MountInfo info;
  info.mount_id = id;
  info.parent_id = parent;
  info.device = device;
  info.root = "/";
  info.point = point;
  info.type = "tmpfs";
  info.source = "none";
  return info;
}

// Reduces the result to ids so that a failed comparison prints the order. The pointers lead into
// the caller's list, which must still exist.
std::vector<std::uint64_t> ids(const std::vector<const MountInfo*>& mounts) {
  std::vector<std::uint64_t> found;
  for (const MountInfo* mount : mounts) found.push_back(mount->mount_id);
  return found;
}

// A container root: proc and a recursive /dev below it, a mount stacked on
// the root itself, and a mount elsewhere that shares a prefix of the name.
const std::vector<MountInfo> CONTAINER = {
    at(1, 0, "/"),        at(10, 1, "/c"),          at(11, 10, "/c/proc"),
    at(12, 10, "/c/dev"), at(13, 12, "/c/dev/pts"), at(14, 12, "/c/dev/shm"),
    at(15, 1, "/cc"),     at(16, 10, "/c/sys"),     at(17, 11, "/c/proc/sys/fs"),
};

TEST(MountTree, DeepestFirstLaterSiblingsFirst) {
  // The children of 10 are 11, 12 and 16. The last goes first: 16, then what is below 12 (14, 13)
  // and 12 itself, then 17 and 11, and 10 at the end.
  EXPECT_EQ(ids(mount_tree(CONTAINER, "/c")),
            (std::vector<std::uint64_t>{16, 14, 13, 12, 17, 11, 10}));
  EXPECT_EQ(ids(mount_tree(CONTAINER, "/c/dev")), (std::vector<std::uint64_t>{14, 13, 12}));
  // "/cc" shares its first bytes with "/c" but is not below it, so 15 is missing from the first
  // result and stands alone here.
  EXPECT_EQ(ids(mount_tree(CONTAINER, "/cc")), (std::vector<std::uint64_t>{15}));
  EXPECT_EQ(ids(mount_tree(CONTAINER, "/nothing")), std::vector<std::uint64_t>{});
}

TEST(MountTree, AStackedMountIsTheTopAndGoesFirst) {
  // 21 was mounted over 20 on the same point: 21 is the child of 20.
  std::vector<MountInfo> stacked = {at(1, 0, "/"), at(20, 1, "/m"), at(21, 20, "/m"),
                                    at(22, 21, "/m/x")};
  // The tree starts at 21, the mount that is visible at /m; 20, which it covers, is not part of
  // the result.
  EXPECT_EQ(ids(mount_tree(stacked, "/m")), (std::vector<std::uint64_t>{22, 21}));
}

TEST(MountTree, ACycleInABadListEnds) {
  // Each of the two mounts names the other as its parent, so a walk that only follows children
  // would not end. The bound of 2 * 2 = 4 leaves room for a mount listed twice.
  std::vector<MountInfo> cycle = {at(30, 31, "/a"), at(31, 30, "/a/b")};
  std::vector<const MountInfo*> order = mount_tree(cycle, "/a");
  EXPECT_LE(order.size(), 2u * cycle.size());
  EXPECT_FALSE(order.empty());
}

TEST(MountsOfDevice, TheLastMadeFirst) {
  // Mounts 2 and 4 share device 7:0 and come back as 4, 2; mount 3 differs only in the minor
  // number and must not match.
  std::vector<MountInfo> mounts = {at(1, 0, "/", makedev(8, 1)), at(2, 1, "/a", makedev(7, 0)),
                                   at(3, 1, "/b", makedev(7, 1)), at(4, 1, "/c", makedev(7, 0))};
  EXPECT_EQ(ids(mounts_of_device(mounts, makedev(7, 0))), (std::vector<std::uint64_t>{4, 2}));
  EXPECT_EQ(ids(mounts_of_device(mounts, makedev(9, 9))), std::vector<std::uint64_t>{});
}

}  // namespace
}  // namespace tarnwick
