// SPDX-License-Identifier: MIT
#include "tables/mount_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

TEST(ParseMountInfoLine, ReadsTheFieldsAroundTheOptionalOnes) {
  struct Case {
    std::string line;
    std::optional<MountInfoEntry> expected;
  } cases[] = {
      {"36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 shared:2 - ext3 /dev/root rw",
       MountInfoEntry{36, 35, "98:0", "/mnt1", "/mnt/a b", "ext3", "/dev/root"}},
      {"22 1 0:21 / /proc rw - proc proc rw",
       MountInfoEntry{22, 1, "0:21", "/", "/proc", "proc", "proc"}},
      {"40 22 0:44 / /x rw shared:5 - fuse.squashfuse /tmp/i\\134mg rw,user_id=0",
       MountInfoEntry{40, 22, "0:44", "/", "/x", "fuse.squashfuse", "/tmp/i\\mg"}},
      {"22 1 0:21 / /proc rw proc proc rw", std::nullopt},  // no separator
      {"22 1 0:21 / /proc rw - proc", std::nullopt},        // no source
      {"x 1 0:21 / /proc rw - proc proc rw", std::nullopt},
      {"22 1 0:21 /", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<MountInfoEntry> parsed = parse_mount_info_line(c.line);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->id, c.expected->id);
    EXPECT_EQ(parsed->parent, c.expected->parent);
    EXPECT_EQ(parsed->device, c.expected->device);
    EXPECT_EQ(parsed->root, c.expected->root);
    EXPECT_EQ(parsed->mount_point, c.expected->mount_point);
    EXPECT_EQ(parsed->type, c.expected->type);
    EXPECT_EQ(parsed->source, c.expected->source);
  }
}

MountInfoEntry at(int id, int parent, const std::string& point, const std::string& device = "0:1") {
  return MountInfoEntry{id, parent, device, "/", point, "tmpfs", "none"};
}

std::vector<int> ids(const std::vector<const MountInfoEntry*>& mounts) {
  std::vector<int> found;
  for (const MountInfoEntry* mount : mounts) found.push_back(mount->id);
  return found;
}

// A container root: proc and a recursive /dev below it, a mount stacked on
// the root itself, and a mount elsewhere that shares a prefix of the name.
const std::vector<MountInfoEntry> CONTAINER = {
    at(1, 0, "/"),          at(10, 1, "/c"),           at(11, 10, "/c/proc"),
    at(12, 10, "/c/dev"),   at(13, 12, "/c/dev/pts"),  at(14, 12, "/c/dev/shm"),
    at(15, 1, "/cc"),       at(16, 10, "/c/sys"),      at(17, 11, "/c/proc/sys/fs"),
};

TEST(MountTree, DeepestFirstLaterSiblingsFirst) {
  EXPECT_EQ(ids(mount_tree(CONTAINER, "/c")),
            (std::vector<int>{16, 14, 13, 12, 17, 11, 10}));
  EXPECT_EQ(ids(mount_tree(CONTAINER, "/c/dev")), (std::vector<int>{14, 13, 12}));
  EXPECT_EQ(ids(mount_tree(CONTAINER, "/cc")), (std::vector<int>{15}));
  EXPECT_EQ(ids(mount_tree(CONTAINER, "/nothing")), std::vector<int>{});
}

TEST(MountTree, AStackedMountIsTheTopAndGoesFirst) {
  // 21 was mounted over 20 on the same point: 21 is the child of 20.
  std::vector<MountInfoEntry> stacked = {at(1, 0, "/"), at(20, 1, "/m"), at(21, 20, "/m"),
                                         at(22, 21, "/m/x")};
  EXPECT_EQ(ids(mount_tree(stacked, "/m")), (std::vector<int>{22, 21}));
}

TEST(MountTree, ACycleInABadListEnds) {
  std::vector<MountInfoEntry> cycle = {at(30, 31, "/a"), at(31, 30, "/a/b")};
  std::vector<const MountInfoEntry*> order = mount_tree(cycle, "/a");
  EXPECT_LE(order.size(), 2u * cycle.size());
  EXPECT_FALSE(order.empty());
}

TEST(MountsOfDevice, TheLastMadeFirst) {
  std::vector<MountInfoEntry> entries = {at(1, 0, "/", "8:1"), at(2, 1, "/a", "7:0"),
                                         at(3, 1, "/b", "7:1"), at(4, 1, "/c", "7:0")};
  EXPECT_EQ(ids(mounts_of_device(entries, "7:0")), (std::vector<int>{4, 2}));
  EXPECT_EQ(ids(mounts_of_device(entries, "9:9")), std::vector<int>{});
}

}  // namespace
}  // namespace tarnwick
