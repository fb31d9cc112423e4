#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace tarnwick {
namespace {

TEST(Concat, JoinsInOrder) {
  EXPECT_EQ(concat({"ro", ",nosuid"}), "ro,nosuid");
  EXPECT_EQ(concat({"user", "=", "joe", ""}), "user=joe");
  EXPECT_EQ(concat({}), "");
  std::string long_piece(10000, 'x');
  EXPECT_EQ(concat({long_piece, "y"}).size(), 10001u);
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
