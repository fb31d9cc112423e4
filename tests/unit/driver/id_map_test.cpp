// SPDX-License-Identifier: MIT
// The ID map of an idmapped mount: ranges as written, the map they add up
// to, and the uid_map/gid_map text a new user namespace is given.
#include "driver/id_map.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

struct RangeCase {
  const char* text;
  bool valid;
  bool users, groups;
  std::uint32_t inner, outer, count;
};

class ParseIdRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseIdRange, Fields) {
  const RangeCase& c = GetParam();
  std::optional<IdRange> range = parse_id_range(c.text);
  ASSERT_EQ(range.has_value(), c.valid) << c.text;
  if (!range) return;
  EXPECT_EQ(range->users, c.users) << c.text;
  EXPECT_EQ(range->groups, c.groups) << c.text;
  EXPECT_EQ(range->inner, c.inner) << c.text;
  EXPECT_EQ(range->outer, c.outer) << c.text;
  EXPECT_EQ(range->count, c.count) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseIdRange,
    ::testing::Values(
        RangeCase{"u:0:100000:65536", true, true, false, 0, 100000, 65536},
        RangeCase{"g:0:1000:1", true, false, true, 0, 1000, 1},
        RangeCase{"b:5:6:7", true, true, true, 5, 6, 7},
        RangeCase{"0:1000:1", true, true, true, 0, 1000, 1},
        RangeCase{"4294967295:0:1", true, true, true, 4294967295u, 0, 1},
        RangeCase{"0:4294967294:2", true, true, true, 0, 4294967294u, 2},
        RangeCase{"0:4294967295:2", false, false, false, 0, 0, 0},  // past the last ID
        RangeCase{"4294967296:0:1", false, false, false, 0, 0, 0},  // not 32 bits
        RangeCase{"99999999999:0:1", false, false, false, 0, 0, 0},
        RangeCase{"0:0:0", false, false, false, 0, 0, 0},           // an empty range
        RangeCase{"x:0:0:1", false, false, false, 0, 0, 0},
        RangeCase{"u:0:1", false, false, false, 0, 0, 0},
        RangeCase{"u:0:1:2:3", false, false, false, 0, 0, 0},
        RangeCase{"u::1:2", false, false, false, 0, 0, 0},
        RangeCase{"u:-1:1:2", false, false, false, 0, 0, 0},
        RangeCase{"u:+1:1:2", false, false, false, 0, 0, 0},
        RangeCase{"", false, false, false, 0, 0, 0},
        RangeCase{"u:", false, false, false, 0, 0, 0}));

TEST(AddIdMap, ListsAddUpAndPathsReplace) {
  IdMap map;
  ASSERT_TRUE(add_id_map("u:0:100000:65536  g:0:200000:10", map));
  ASSERT_TRUE(add_id_map("b:70000:1:1", map));
  EXPECT_EQ(map.user_namespace_path, "");
  ASSERT_EQ(map.ranges.size(), 3u);
  EXPECT_EQ(id_map_text(map.ranges, true), "0 100000 65536\n70000 1 1\n");
  EXPECT_EQ(id_map_text(map.ranges, false), "0 200000 10\n70000 1 1\n");

  ASSERT_TRUE(add_id_map("/proc/1/ns/user", map));
  EXPECT_EQ(map.user_namespace_path, "/proc/1/ns/user");
  EXPECT_TRUE(map.ranges.empty());
  ASSERT_TRUE(add_id_map("g:1:2:3", map));
  EXPECT_EQ(map.user_namespace_path, "");
  EXPECT_EQ(id_map_text(map.ranges, true), "");
  EXPECT_EQ(id_map_text(map.ranges, false), "1 2 3\n");
}

TEST(AddIdMap, ABadRangeChangesNothing) {
  IdMap map;
  ASSERT_TRUE(add_id_map("0:1:1", map));
  for (const char* bad : {"", "   ", "0:1:1 nonsense", "u:0:1"}) {
    EXPECT_FALSE(add_id_map(bad, map)) << bad;
    EXPECT_EQ(map.ranges.size(), 1u) << bad;
  }
}

TEST(AddIdMap, NoMoreRangesThanTheKernelTakes) {
  std::string many;
  for (std::size_t i = 0; i < MAX_ID_RANGES; ++i) many += std::to_string(i) + ":0:1 ";
  IdMap map;
  ASSERT_TRUE(add_id_map(many, map));
  EXPECT_EQ(map.ranges.size(), MAX_ID_RANGES);
  EXPECT_FALSE(add_id_map("7000:0:1", map));
  EXPECT_EQ(map.ranges.size(), MAX_ID_RANGES);
}

}  // namespace
}  // namespace tarnwick
