// SPDX-License-Identifier: MIT
#include "tables/side_table.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

SideRecord full_record() {
  SideRecord record;
  record.id = {true, 0x1234567890abcdefULL};
  record.node = "/mnt/u";
  record.user = "tester";
  record.x_options = "x-gvfs-show,x-systemd.automount";
  record.loop = "/dev/loop7";
  record.backing = BackingIdentity{8, 1, 1234567};
  record.helper = "fuse3";
  return record;
}

TEST(SideTableLine, EveryByteRoundTripsThroughEveryStringField) {
  for (int byte = 0; byte < 256; ++byte) {
    std::string text = std::string("a") + static_cast<char>(byte) + "b";
    SideRecord record = full_record();
    record.id = {false, 42};
    record.source = text;
    record.node = text;
    record.user = text;
    record.x_options = text;
    record.loop = text;
    record.helper = text;
    record.other = {{"later", text}};
    std::optional<std::string> line = format_side_line(record);
    ASSERT_TRUE(line) << byte;
    ASSERT_EQ(line->back(), '\n');
    std::string body = line->substr(0, line->size() - 1);
    // Nothing in a written line needs the reader to know more than spaces
    // separate fields and newlines end lines.
    for (unsigned char c : body) ASSERT_TRUE(c > ' ' ? c < 0x7f : c == ' ') << byte;
    std::optional<SideRecord> back = parse_side_line(body);
    ASSERT_TRUE(back) << byte << ": " << body;
    EXPECT_EQ(*back, record) << byte;
  }
}

TEST(SideTableLine, ValuesEscapeExactlyTheBytesTheFormatNames) {
  EXPECT_EQ(escape_side_value("a b\tc\\d\x7f\xff=e"), "a\\040b\\011c\\134d\\177\\377=e");
  EXPECT_EQ(unescape_side_value("a\\040b\\377"), std::optional<std::string>("a b\xff"));
}

TEST(SideTableLine, WrittenInItsDocumentedOrder) {
  EXPECT_EQ(format_side_line(full_record()),
            "id=1311768467294899695 node=/mnt/u user=tester "
            "x=x-gvfs-show,x-systemd.automount loop=/dev/loop7 backing=8:1:1234567 "
            "helper=fuse3\n");
  SideRecord reusable;
  reusable.id = {false, 77};
  reusable.source = "/dev/sda 1";
  reusable.node = "/mnt";
  EXPECT_EQ(format_side_line(reusable), "old_id=77 source=/dev/sda\\0401 node=/mnt\n");
}

TEST(SideTableLine, RecordsTheFormatCannotCarryAreNotWritten) {
  SideRecord no_node = full_record();
  no_node.node.clear();
  EXPECT_FALSE(format_side_line(no_node));
  SideRecord no_source;
  no_source.id = {false, 3};
  no_source.node = "/mnt";
  EXPECT_FALSE(format_side_line(no_source));
  SideRecord too_long = full_record();
  too_long.node = std::string(MAX_SIDE_LINE, '\x01');
  EXPECT_FALSE(format_side_line(too_long));
}

TEST(SideTableLine, BadLinesAreRefused) {
  const char* bad[] = {
      "",
      "node=/mnt",                              // no ID
      "id=1 old_id=2 source=s node=/mnt",       // two IDs
      "id=1",                                   // no node
      "old_id=1 node=/mnt",                     // reusable ID without its source
      "id=1 source=/dev/x node=/mnt",           // unique ID with a source
      "id=1 node=/mnt node=/other",             // a field twice
      "id=1 node=/mnt user",                    // no "="
      "id=1 node=/mnt =x",                      // no key
      "id=1 node=/mnt user=",                   // an empty value
      "id=1  node=/mnt",                        // an empty field
      "id=1 node=/mnt ",                        // a trailing space
      "id=x node=/mnt",                         // an ID that is no number
      "id=-1 node=/mnt",
      "id=18446744073709551616 node=/mnt",      // past 64 bits
      "id=1 node=/mnt backing=8:1",             // backing without its inode
      "id=1 node=/mnt backing=4294967296:1:2",  // a major past 32 bits
      "id=1 node=/a\\",                         // a lone backslash
      "id=1 node=/a\\04",                       // a short escape
      "id=1 node=/a\\400",                      // past a byte
      "id=1 node=/a\\08x",                      // not octal
      "id=1 node=/mnt Key=x",                   // a key out of the key alphabet
  };
  for (const char* line : bad) EXPECT_FALSE(parse_side_line(line)) << line;
  EXPECT_FALSE(parse_side_line("id=1 node=/" + std::string(MAX_SIDE_LINE, 'a')));
}

TEST(SideTableLine, FieldsOfALaterVersionAreKeptInOrder) {
  std::optional<SideRecord> record = parse_side_line("id=9 node=/mnt zeta=1 alpha=2 user=u");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user, "u");
  ASSERT_EQ(record->other.size(), 2u);
  EXPECT_EQ(record->other[0].first, "zeta");
  EXPECT_EQ(record->other[1].first, "alpha");
  EXPECT_EQ(format_side_line(*record), "id=9 node=/mnt user=u zeta=1 alpha=2\n");
}

TEST(SideTableText, BadAndUnendedLinesAreLeftOut) {
  std::vector<SideRecord> records =
      parse_side_table("id=1 node=/a\nrubbish\nid=2 node=/b\nid=3 node=/c");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].node, "/a");
  EXPECT_EQ(records[1].node, "/b");
}

TEST(SideTableMerge, SetFieldsOfTheAdditionWin) {
  SideRecord callback;
  callback.id = {true, 5};
  callback.node = "/mnt/f";
  callback.user = "tester";
  callback.x_options = "x-a";
  SideRecord helper;
  helper.id = {true, 5};
  helper.node = "/mnt/f";
  helper.helper = "fuse3";
  SideRecord merged = merge_side_records(callback, helper);
  EXPECT_EQ(merged.user, "tester");
  EXPECT_EQ(merged.x_options, "x-a");
  EXPECT_EQ(merged.helper, "fuse3");
}

TEST(MountsNow, EveryMountinfoLineThatReadsIsKept) {
  std::vector<MountInfo> lines = parse_mount_infos(
      "36 35 98:0 /mnt1 /mnt\\0402 rw,noatime master:1 shared:2 - ext3 /dev/r\\040t rw\n"
      "broken line\n"
      "37 36 0:5 / /x rw - tmpfs none rw");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].mount_id, 36u);
  EXPECT_EQ(lines[0].point, "/mnt 2");
  EXPECT_EQ(lines[0].source, "/dev/r t");
  EXPECT_EQ(lines[1].point, "/x");
}

TEST(MountsNow, ReusableIdsCountOnlyWithTheirNodeAndSource) {
  MountsNow now;
  now.read_mountinfo = [] { return std::optional<std::string>("40 1 0:5 / /mnt rw - tmpfs t rw\n"); };
  EXPECT_TRUE(now.exists({false, 40}, "/mnt", "t"));
  EXPECT_FALSE(now.exists({false, 40}, "/mnt", "other"));
  EXPECT_FALSE(now.exists({false, 40}, "/elsewhere", "t"));
  EXPECT_FALSE(now.exists({false, 41}, "/mnt", "t"));
}

TEST(MountsNow, UniqueIdsAskTheKernelAndKeepWhatItCannotTell) {
  MountsNow now;
  now.ask_unique = [](std::uint64_t unique, std::uint64_t& reusable) {
    reusable = 40;
    return unique == 1 ? 1 : unique == 2 ? 0 : -1;
  };
  EXPECT_TRUE(now.exists({true, 1}, "/mnt", ""));
  EXPECT_FALSE(now.exists({true, 2}, "/mnt", ""));
  EXPECT_TRUE(now.exists({true, 3}, "/mnt", ""));
  EXPECT_EQ(now.reusable_id({true, 1}, "/mnt", ""), 40u);
  EXPECT_FALSE(now.reusable_id({true, 2}, "/mnt", ""));
}

TEST(MountsNow, AnUnreadableTableDropsNothing) {
  MountsNow now;
  now.read_mountinfo = [] { return std::optional<std::string>(); };
  EXPECT_TRUE(now.exists({false, 40}, "/mnt", "t"));
}

// A kernel world of three mounts: /, /a (reusable ID 40, unique 1040) and
// /b (41, 1041); unique 1099 is gone.
MountsNow three_mounts() {
  MountsNow now;
  now.read_mountinfo = [] {
    return std::optional<std::string>(
        "1 0 0:1 / / rw - ext4 /dev/root rw\n"
        "40 1 0:5 / /a rw - tmpfs one rw\n"
        "41 1 0:6 / /b rw - tmpfs two rw\n");
  };
  now.ask_unique = [](std::uint64_t unique, std::uint64_t& reusable) {
    if (unique != 1040 && unique != 1041) return 0;
    reusable = unique - 1000;
    return 1;
  };
  return now;
}

SideRecord line_for(std::uint64_t unique, const std::string& node) {
  SideRecord record;
  record.id = {true, unique};
  record.node = node;
  return record;
}

TEST(LinesOfEntries, EachLineGoesToItsMountsPlace) {
  struct Case {
    const char* name;
    std::vector<std::string_view> nodes;  // the kernel table's mount points
    std::vector<int> expected;             // index into records per entry, -1: none
  };
  std::vector<SideRecord> records = {line_for(1041, "/b"), line_for(1099, "/a"),
                                     line_for(1040, "/a")};
  const Case cases[] = {
      // Lined up with mountinfo: by place, the dead line nowhere.
      {"lined_up", {"/", "/a", "/b"}, {-1, 2, 0}},
      // Read at another moment (a mount more): the last entry on the node.
      {"not_lined_up", {"/", "/a", "/b", "/a"}, {-1, -1, 0, 2}},
  };
  for (const Case& c : cases) {
    MountsNow now = three_mounts();
    std::vector<const SideRecord*> lines = lines_of_entries(c.nodes, records, now);
    ASSERT_EQ(lines.size(), c.nodes.size()) << c.name;
    for (std::size_t at = 0; at < lines.size(); ++at) {
      const SideRecord* wanted = c.expected[at] < 0 ? nullptr : &records[c.expected[at]];
      EXPECT_EQ(lines[at], wanted) << c.name << " entry " << at;
    }
  }
}

TEST(LinesOfEntries, ItemsFollowTheKernelsOptionsAsInARegularMtab) {
  SideRecord record = line_for(1, "/a");
  record.x_options = "x-a,x-b=1";
  record.user = "tester";
  EXPECT_EQ(with_side_items("rw,relatime", record), "rw,relatime,x-a,x-b=1,user=tester");
  EXPECT_EQ(with_side_items("rw", line_for(1, "/a")), "rw");
}

}  // namespace
}  // namespace tarnwick
