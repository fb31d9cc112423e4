#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/exit_status.h"

namespace tarnwick {
namespace {

TEST(Xstrndup, CopiesAtMostNBytes) {
  EXPECT_EQ(xstrndup("abcdef", 3), "abc");
  EXPECT_EQ(xstrndup("ab", 5), "ab");
  EXPECT_EQ(xstrndup("ab", 0), "");
  // stops at the string's end even when n reaches past it
  const char bounded[] = {'x', 'y', '\0', 'z'};
  EXPECT_EQ(xstrndup(bounded, sizeof bounded), "xy");
}

TEST(XstrndupDeathTest, AbsentStringIsAnInternalError) {
  EXPECT_EXIT(xstrndup(nullptr, 3), testing::ExitedWithCode(EXIT_SOFTWARE),
              "^bug in xstrndup call\n$");
}

TEST(Concat, JoinsInOrder) {
  EXPECT_EQ(concat2("ro", ",nosuid"), "ro,nosuid");
  EXPECT_EQ(concat3("a", ",", "b"), "a,b");
  EXPECT_EQ(concat4("user", "=", "joe", ""), "user=joe");
  EXPECT_EQ(concat3({}, {}, {}), "");
  EXPECT_EQ(concat({}), "");
  std::string long_piece(10000, 'x');
  EXPECT_EQ(concat2(long_piece, "y").size(), 10001u);
}

TEST(JoinOptions, CommaOnlyBetweenTwoPresentStrings) {
  EXPECT_EQ(join_options("ro", "user"), "ro,user");
  EXPECT_EQ(join_options("ro", std::nullopt), "ro");
  EXPECT_EQ(join_options(std::nullopt, "user"), "user");
  EXPECT_EQ(join_options(std::nullopt, std::nullopt), std::nullopt);
}

TEST(ForEachItem, SkipsEmptyItems) {
  std::vector<std::string> items;
  for_each_item(",a,,b,", ',', [&](std::string_view item) { items.emplace_back(item); });
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
  items.clear();
  for_each_item("", ',', [&](std::string_view item) { items.emplace_back(item); });
  EXPECT_TRUE(items.empty());
}

TEST(StartsWith, ComparesBytes) {
  EXPECT_TRUE(starts_with("LABEL=x", "LABEL="));
  EXPECT_FALSE(starts_with("label=x", "LABEL="));
  EXPECT_FALSE(starts_with("LAB", "LABEL="));
  EXPECT_TRUE(starts_with("x", ""));
}

}  // namespace
}  // namespace tarnwick
