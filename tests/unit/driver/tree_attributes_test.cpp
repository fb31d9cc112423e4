// SPDX-License-Identifier: MIT
// The "=recursive" words: which attributes each sets or clears on every
// mount of a tree, later words winning, and the words kept as written.
#include "driver/tree_attributes.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "support/text.h"

namespace tarnwick {
namespace {

struct TreeCase {
  const char* options;
  unsigned set;
  unsigned clear;
};

class TreeWords : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeWords, SetAndClear) {
  TreeAttributes tree;
  // The items are fed one by one into the same object, so later words see and can undo what
  // earlier ones did.
  for_each_item(GetParam().options, ',', [&](std::string_view item) {
    EXPECT_TRUE(take_tree_attribute_word(item, tree)) << item;
  });
  EXPECT_EQ(tree.set, GetParam().set) << GetParam().options;
  EXPECT_EQ(tree.clear, GetParam().clear) << GetParam().options;
  // The words are joined again with commas exactly as given, including those a later word has
  // overridden.
  EXPECT_EQ(tree.written, GetParam().options);
}

// For a single-bit attribute, a later word moves the bit from one mask to the other:
// "ro=recursive,rw=recursive" ends with nothing to set and read-only to clear. The access-time
// words clear the whole field, so after noatime a relatime drops the set bit and keeps the clear
// mask.
INSTANTIATE_TEST_SUITE_P(
    Table, TreeWords,
    ::testing::Values(
        TreeCase{"ro=recursive", MOUNT_ATTR_RDONLY, 0},
        TreeCase{"rw=recursive", 0, MOUNT_ATTR_RDONLY},
        TreeCase{"ro=recursive,rw=recursive", 0, MOUNT_ATTR_RDONLY},
        TreeCase{"rw=recursive,ro=recursive", MOUNT_ATTR_RDONLY, 0},
        TreeCase{"nosuid=recursive,nodev=recursive,noexec=recursive",
                 MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC, 0},
        TreeCase{"suid=recursive,dev=recursive,exec=recursive", 0,
                 MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC},
        TreeCase{"nosymfollow=recursive,nodiratime=recursive",
                 MOUNT_ATTR_NOSYMFOLLOW | MOUNT_ATTR_NODIRATIME, 0},
        TreeCase{"symfollow=recursive,diratime=recursive", 0,
                 MOUNT_ATTR_NOSYMFOLLOW | MOUNT_ATTR_NODIRATIME},
        TreeCase{"noatime=recursive", MOUNT_ATTR_NOATIME, MOUNT_ATTR__ATIME},
        TreeCase{"strictatime=recursive", MOUNT_ATTR_STRICTATIME, MOUNT_ATTR__ATIME},
        // relatime is the field's zero value: chosen by clearing it.
        TreeCase{"noatime=recursive,relatime=recursive", 0, MOUNT_ATTR__ATIME},
        TreeCase{"noatime=recursive,atime=recursive", 0, MOUNT_ATTR__ATIME}));

TEST(TreeWords, OtherItemsAreNotTaken) {
  TreeAttributes tree;
  // The suffix alone is not enough: the word before it must name an attribute, which bind, size
  // and mode do not. Case and length must match exactly.
  for (const char* item : {"ro", "recursive", "=recursive", "size=recursive", "ro=recursivex",
                           "ro=Recursive", "bind=recursive", "mode=recursive"})
    EXPECT_FALSE(take_tree_attribute_word(item, tree)) << item;
  // A refused item must leave the object unchanged, or later code would think a recursive change
  // was asked for.
  EXPECT_FALSE(tree.any());
}

TEST(TreeWords, TheFirstWordNamesTheStep) {
  TreeAttributes tree;
  ASSERT_TRUE(take_tree_attribute_word("nodev=recursive", tree));
  ASSERT_TRUE(take_tree_attribute_word("ro=recursive", tree));
  // The second word adds its attribute but does not replace the name.
  EXPECT_EQ(tree.first, "nodev=recursive");
}

}  // namespace
}  // namespace tarnwick
