// SPDX-License-Identifier: MIT
#include "tables/mount_chain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "table_test_util.h"

namespace tarnwick {
namespace {

std::vector<std::string> specs(const MountEntryChain& chain) {
  std::vector<std::string> found;
  for (const MountEntry& entry : chain.entries) found.push_back(entry.spec);
  return found;
}

TEST(LoadChain, KeepsFileOrderAndDropsIgnoreEntries) {
  MemoryTable table(
      "first /a ext2 rw 0 0\n"
      "skipped /b ignore rw 0 0\n"
      "second /c IGNORE rw 0 0\n"  // only the exact word is dropped
      "third /d ignored rw 0 0\n");
  MountEntryChain chain;
  EXPECT_TRUE(load_chain(table.stream, "test", chain));
  EXPECT_EQ(specs(chain), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(table.stream.file);  // closed
}

TEST(LoadChain, AppendsAfterWhatTheChainHolds) {
  MountEntryChain chain;
  chain.entries.push_back(MountEntry{"zero", "/", "t", "o", 0, 0});
  MemoryTable table("one /a t o 0 0\n");
  load_chain(table.stream, "test", chain);
  EXPECT_EQ(specs(chain), (std::vector<std::string>{"zero", "one"}));
}

TEST(LoadChain, ReadErrorLeavesTheChainEmptyWithAWarning) {
  char pattern[] = "/tmp/tarnwick-chain.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // A directory opens as a stream, and its first read fails with EISDIR.
  MountTableStream stream = mount_table_open(pattern, "r");
  ASSERT_TRUE(stream.file);
  MountEntryChain chain;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_chain(stream, "/etc/fstab", chain));
  std::string messages = testing::internal::GetCapturedStderr();
  std::filesystem::remove(pattern);
  EXPECT_TRUE(chain.entries.empty());
  EXPECT_EQ(messages, "warning: error reading /etc/fstab: Is a directory\n");
}

struct CompletenessCase {
  const char* what;
  std::string text;
  bool complete;
};

class LoadChainCompletenessTest : public testing::TestWithParam<CompletenessCase> {};

TEST_P(LoadChainCompletenessTest, TellsWhetherTheWholeFileWasRead) {
  MemoryTable table(GetParam().text);
  MountEntryChain chain;
  testing::internal::CaptureStderr();
  bool complete = load_chain(table.stream, "test", chain);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(complete, GetParam().complete) << GetParam().what;
}

const std::string FIVE_BAD = "b 1 2 3 x\nb 1 2 3 x\nb 1 2 3 x\nb 1 2 3 x\nb 1 2 3 x\n";

INSTANTIATE_TEST_SUITE_P(
    Tables, LoadChainCompletenessTest,
    testing::Values(
        CompletenessCase{"plain", "a /a t o 0 0\n", true},
        CompletenessCase{"no final newline", "a /a t o 0 0", true},
        CompletenessCase{"four bad lines", "b 1 2 3 x\nb 1 2 3 x\nb 1 2 3 x\nb 1 2 3 x\nok n t o\n",
                         true},
        CompletenessCase{"fifth bad line is the last", FIVE_BAD, true},
        CompletenessCase{"fifth bad line, more follows", FIVE_BAD + "ok n t o\n", false},
        CompletenessCase{"longest line", std::string(MAX_TABLE_LINE, 'x') + "\nok n t o\n", true},
        CompletenessCase{"over-long line", std::string(MAX_TABLE_LINE + 1, 'x') + "\nok n t o\n",
                         false},
        CompletenessCase{"over-long last line", std::string(MAX_TABLE_LINE + 10, 'x'), false}));

// Many records in the writer's plainest form, of every length up to past
// the 64 bytes of one look and so starting at every place of a block,
// among lines that are not (comments, "ignore" entries, escapes, other
// numbers, blanks first, bad lines); `bad` of the bad ones.
std::string plain_and_other_lines(int bad) {
  std::string text;
  int bad_written = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string node = "/mnt/" + std::string(static_cast<std::size_t>(i % 61), 'n');
    switch (i % 13) {
      case 3: text += "# a comment " + std::to_string(i) + "\n"; break;
      case 5: text += "x " + node + " ignore rw 0 0\n"; break;
      case 7: text += "a\\040b " + node + " t rw 0 0\n"; break;
      case 9: text += "s " + node + " t rw 1 2\n"; break;
      case 11: text += " s " + node + " t rw 0 0\n"; break;
      case 12:
        if (bad_written < bad && i > 1000) {
          text += "bad 1 2 3 x\n";
          ++bad_written;
          break;
        }
        [[fallthrough]];
      default: text += "none" + std::to_string(i) + " " + node + " tmpfs rw 0 0\n"; break;
    }
  }
  return text;
}

// A table image takes the entries a chain takes from the same file, in the
// same order, and says the same of it: the quick look at plain records and
// the general reader between them agree on every line.
TEST(TableImageLoad, TakesWhatTheChainTakes) {
  for (int bad : {0, 3, 6}) {
    for (const std::string& text :
         {plain_and_other_lines(bad), plain_and_other_lines(bad) + "last n t o 0 0"}) {
      MemoryTable for_chain(text);
      MountEntryChain chain;
      testing::internal::CaptureStderr();
      bool chain_complete = load_chain(for_chain.stream, "test", chain);
      std::string chain_messages = testing::internal::GetCapturedStderr();

      MemoryTable for_image(text);
      TableImage image;
      testing::internal::CaptureStderr();
      bool image_complete = image.load(for_image.stream, "test");
      std::string image_messages = testing::internal::GetCapturedStderr();

      EXPECT_EQ(image_complete, chain_complete) << bad;
      EXPECT_EQ(image_messages, chain_messages) << bad;
      std::vector<MountEntry> from_chain(chain.entries.begin(), chain.entries.end());
      EXPECT_EQ(image.entries(), from_chain) << bad;
      EXPECT_GT(from_chain.size(), 800u);
    }
  }
}

// What an unmount operand names: the last record of the node, else the
// last of the device.
TEST(LastMountedEntry, NodeFirstThenSpecAndTheLastOfEach) {
  TableImage table;
  for (const MountEntry& entry : {MountEntry{"/dev/a", "/mnt", "ext2", "rw", 0, 0},
                                  MountEntry{"/dev/b", "/mnt", "ext2", "rw", 0, 0},
                                  MountEntry{"/dev/a", "/other", "ext2", "rw", 0, 0},
                                  MountEntry{"/mnt", "/bound", "none", "bind", 0, 0}})
    table.add(entry);
  std::optional<std::size_t> found = table.last_mounted("/mnt");
  ASSERT_TRUE(found);
  EXPECT_EQ(table.entry(*found).spec, "/dev/b");
  found = table.last_mounted("/dev/a");
  ASSERT_TRUE(found);
  EXPECT_EQ(table.entry(*found).node, "/other");
  EXPECT_EQ(table.last_mounted("/dev/c"), std::nullopt);
  EXPECT_EQ(table.last_mounted("/mn"), std::nullopt);
  // A removed entry is passed over: the record below it answers.
  table.remove(1);
  found = table.last_mounted("/mnt");
  ASSERT_TRUE(found);
  EXPECT_EQ(table.entry(*found).spec, "/dev/a");
  EXPECT_EQ(table.first_mounted("/mnt"), 0u);
  EXPECT_EQ(table.first_mounted("/other"), 2u);
  EXPECT_EQ(table.first_mounted("/elsewhere"), std::nullopt);
  // Names are compared as the line reads back: escaped, or empty ("none").
  table.add(MountEntry{"", "/mnt/a b\\c", "ext2", "rw", 0, 0});
  EXPECT_EQ(table.last_mounted("/mnt/a b\\c"), 4u);
  EXPECT_EQ(table.last_mounted("none"), 4u);
  EXPECT_EQ(table.first_mounted("/mnt/a b\\c"), 4u);
}

TEST(MountEntryChainRemove, TheEntryGoesAndTheIndexFollows) {
  MountEntryChain chain;
  chain.entries.push_back(MountEntry{"a", "/x", "t", "o", 0, 0});
  chain.entries.push_back(MountEntry{"b", "/y", "t", "o", 0, 0});
  EXPECT_TRUE(chain.holds("a", "/x"));
  chain.remove(&chain.entries.front());
  EXPECT_EQ(specs(chain), std::vector<std::string>{"b"});
  // Of the same size again, but not the same entries.
  chain.entries.push_back(MountEntry{"c", "/z", "t", "o", 0, 0});
  EXPECT_FALSE(chain.holds("a", "/x"));
  EXPECT_TRUE(chain.holds("c", "/z"));
  // An entry of no chain changes nothing.
  MountEntry stranger{"b", "/y", "t", "o", 0, 0};
  chain.remove(&stranger);
  EXPECT_EQ(specs(chain), (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace tarnwick
