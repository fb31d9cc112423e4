// SPDX-License-Identifier: MIT
// The option words that grant a caller who is not root a mount or an
// unmount, as mount's option parse reads them.
#include "tables/user_entry.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

struct WordsCase {
  const char* options;
  bool user, users, owner;
};

class UserEntryWordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(UserEntryWordsTest, LastOfAWordAndItsNoFormDecides) {
  const WordsCase& c = GetParam();
  UserEntryWords words = user_entry_words(c.options);
  EXPECT_EQ(words.user, c.user) << c.options;
  EXPECT_EQ(words.users, c.users) << c.options;
  EXPECT_EQ(words.owner, c.owner) << c.options;
  EXPECT_EQ(names_user_mount(std::string(c.options)), c.user || c.users || c.owner);
}

INSTANTIATE_TEST_SUITE_P(
    Options, UserEntryWordsTest,
    ::testing::Values(WordsCase{"", false, false, false},
                      WordsCase{"defaults", false, false, false},
                      WordsCase{"user", true, false, false},
                      WordsCase{"noauto,users,ro", false, true, false},
                      WordsCase{"owner", false, false, true},
                      WordsCase{"user,nouser", false, false, false},
                      WordsCase{"nouser,user", true, false, false},
                      WordsCase{"users,nousers,owner,user", true, false, true},
                      // Whole items only.
                      WordsCase{"user=tester", false, false, false},
                      WordsCase{"usersx,xuser,owners", false, false, false},
                      WordsCase{",,user,,", true, false, false}));

TEST(NamesUserMount, AbsentOptionsNameNone) { EXPECT_FALSE(names_user_mount(std::nullopt)); }

TEST(CallerOwnsDevice, OnlyNodesUnderDev) {
  // The caller (root here) owns /dev/null; outside /dev/ nothing counts.
  EXPECT_EQ(caller_owns_device("/dev/null"), getuid() == 0);
  EXPECT_FALSE(caller_owns_device("/tmp"));
  EXPECT_FALSE(caller_owns_device("/dev/no-such-node"));
  EXPECT_FALSE(caller_owns_device("dev/null"));
}

}  // namespace
}  // namespace tarnwick
