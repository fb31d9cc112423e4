// SPDX-License-Identifier: MIT
#include "support/list_match.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tarnwick {
namespace {

struct TypeCase {
  const char* type;
  std::optional<std::string_view> list;
  bool matches;
};

class TypeListTest : public testing::TestWithParam<TypeCase> {};

TEST_P(TypeListTest, Decides) {
  const TypeCase& c = GetParam();
  EXPECT_EQ(type_list_matches(c.type, c.list), c.matches)
      << "type " << c.type << " list " << (c.list ? *c.list : "(absent)");
}

INSTANTIATE_TEST_SUITE_P(
    Lists, TypeListTest,
    testing::Values(
        // swap is never matched, with or without a list
        TypeCase{"swap", std::nullopt, false}, TypeCase{"swap", "swap", false},
        TypeCase{"swap", "noext2", false}, TypeCase{"ext2", std::nullopt, true},
        // plain list: only its items
        TypeCase{"nfs", "nfs,smbfs", true}, TypeCase{"smbfs", "nfs,smbfs", true},
        TypeCase{"ext2", "nfs,smbfs", false},
        // a leading "no" negates the whole list
        TypeCase{"nfs", "nonfs,smbfs", false}, TypeCase{"smbfs", "nonfs,smbfs", false},
        TypeCase{"ext2", "nonfs,smbfs", true}, TypeCase{"ext2", "noext2", false},
        TypeCase{"xfs", "noext2", true},
        // a "no" item always refuses, and the list stays plain
        TypeCase{"ext2", "ext2,nonfs", true}, TypeCase{"nfs", "ext2,nonfs", false},
        TypeCase{"xfs", "ext2,nonfs", false}, TypeCase{"ext2", "ext2,noext3", true},
        TypeCase{"ext3", "ext2,noext3", false}, TypeCase{"xfs", "ext2,noext3", false},
        // whole items only, both ways round
        TypeCase{"ext", "ext2", false}, TypeCase{"ext2", "ext", false},
        TypeCase{"ext2", "ext2x,xext2", false}, TypeCase{"ext", "noext2", true},
        // case matters
        TypeCase{"EXT2", "ext2", false}, TypeCase{"ext2", "EXT2", false}));

struct OptionCase {
  const char* options;
  std::optional<std::string_view> list;
  bool matches;
};

class OptionListTest : public testing::TestWithParam<OptionCase> {};

TEST_P(OptionListTest, Decides) {
  const OptionCase& c = GetParam();
  EXPECT_EQ(option_list_matches(c.options, c.list), c.matches)
      << "options '" << c.options << "' list " << (c.list ? *c.list : "(absent)");
}

INSTANTIATE_TEST_SUITE_P(
    Lists, OptionListTest,
    testing::Values(OptionCase{"ro", std::nullopt, true}, OptionCase{"", std::nullopt, true},
                    OptionCase{"rw,user", "user,noro", true},
                    OptionCase{"ro,user", "user,noro", false},
                    OptionCase{"rw", "user,noro", false},
                    // "noauto" holds for every entry lacking the literal "auto"
                    OptionCase{"noauto", "noauto", true}, OptionCase{"defaults", "noauto", true},
                    OptionCase{"auto,ro", "noauto", false},
                    // whole options only
                    OptionCase{"users", "user", false}, OptionCase{"user", "users", false},
                    OptionCase{"rw,user=joe", "user", false},
                    // an empty option string holds no option
                    OptionCase{"", "ro", false}, OptionCase{"", "noro", true},
                    // empty items are skipped
                    OptionCase{"ro", ",,,", true}, OptionCase{"", ",", true},
                    OptionCase{"ro", ",ro,", true}, OptionCase{"rw", ",ro,", false},
                    OptionCase{"ro,,rw", "rw", true}));

TEST(OptionMatches, NegatedItemIsTrueWhenOptionAbsent) {
  EXPECT_TRUE(option_matches("rw,exec", "exec"));
  EXPECT_FALSE(option_matches("rw,exec", "noexec"));
  EXPECT_TRUE(option_matches("rw", "noexec"));
  EXPECT_TRUE(option_matches("rw,noexec", "noexec"));  // lacks the literal "exec"
}

// mount -a and umount -a choose their entries by both lists at once.
TEST(EntrySelected, BothListsMustAdmit) {
  EXPECT_TRUE(entry_selected("tmpfs", "rw,size=1m", std::nullopt, std::nullopt));
  EXPECT_TRUE(entry_selected("tmpfs", "rw,size=1m", std::string("tmpfs"), std::string("size=1m")));
  EXPECT_FALSE(entry_selected("tmpfs", "rw,size=1m", std::string("ext2"), std::string("size=1m")));
  EXPECT_FALSE(entry_selected("tmpfs", "rw,size=1m", std::string("tmpfs"), std::string("ro")));
  EXPECT_TRUE(entry_selected("nfs", "rw", std::string("notmpfs"), std::string("noro")));
  EXPECT_FALSE(entry_selected("swap", "sw", std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace tarnwick
