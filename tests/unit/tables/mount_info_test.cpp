// SPDX-License-Identifier: MIT
// Lines of the kernel's mountinfo list: every field taken, escapes undone,
// and anything that is not such a line refused.
#include "tables/mount_info.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(MountInfoLine, TheFieldsOfALine) {
  std::optional<MountInfo> info = parse_mount_info_line(
      "36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime master:1 shared:7 - ext3 /dev/root "
      "rw,errors=continue\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mount_id, 36u);
  EXPECT_EQ(info->parent_id, 35u);
  EXPECT_EQ(info->device, makedev(98, 0));
  EXPECT_EQ(info->root, "/mnt1");
  EXPECT_EQ(info->point, "/mnt/with space");
  EXPECT_EQ(info->type, "ext3");
  EXPECT_EQ(info->source, "/dev/root");
}

TEST(MountInfoLine, NoOptionalFields) {
  std::optional<MountInfo> info =
      parse_mount_info_line("512 30 0:61 / /tmp/x rw,relatime - fuse.sshfs user@host:/ rw");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, "fuse.sshfs");
  EXPECT_EQ(info->source, "user@host:/");
}

class NotALine : public ::testing::TestWithParam<const char*> {};

TEST_P(NotALine, Refused) { EXPECT_FALSE(parse_mount_info_line(GetParam())) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(
    Lines, NotALine,
    ::testing::Values("", "\n", "36", "36 35 98:0 / /mnt rw ext3 /dev/root rw",
                      "36 35 98:0 / /mnt rw -", "36 35 98:0 / /mnt rw - ext3",
                      "x 35 98:0 / /mnt rw - ext3 /dev/root rw",
                      "36 35 98-0 / /mnt rw - ext3 /dev/root rw",
                      "36 35 98:z / /mnt rw - ext3 /dev/root rw",
                      "-1 35 98:0 / /mnt rw - ext3 /dev/root rw",
                      "99999999999999999999999 35 98:0 / /mnt rw - ext3 /dev/root rw"));

}  // namespace
}  // namespace tarnwick
