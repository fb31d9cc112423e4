// SPDX-License-Identifier: MIT
#include "support/text_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/file_text.h"
#include "support/prefaulted_memory.h"

namespace tarnwick {
namespace {

// Room written through a pointer, appends, and a front cut, across the size
// where the buffer's memory is mapped instead of taken from the heap: the
// bytes read back as written, and a moved buffer takes them along.
TEST(TextBuffer, KeepsWhatWasWrittenAsItGrows) {
  TextBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  std::string expected;
  for (int round = 0; expected.size() < 3 * PREFAULTED_BLOCK; ++round) {
    std::string piece(1000 + round, static_cast<char>('a' + round % 26));
    if (round % 2 == 0) {
      char* room = round % 4 == 0 ? buffer.room(piece.size()) : buffer.room_doubling(piece.size());
      piece.copy(room, piece.size());
      buffer.grown_by(piece.size());
    } else {
      buffer.append(piece);
    }
    expected += piece;
  }
  ASSERT_EQ(std::string_view(buffer), expected);
  buffer.erase_front(12345);
  expected.erase(0, 12345);
  EXPECT_EQ(std::string_view(buffer), expected);
  EXPECT_EQ(buffer[7], expected[7]);

  TextBuffer moved = std::move(buffer);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(std::string_view(moved), expected);
  moved.erase_front(moved.size() + 1);
  EXPECT_TRUE(moved.empty());
}

TEST(FileText, ReadsAWholeFileUpToItsLimit) {
  EXPECT_FALSE(read_file_text("/nonexistent/file").has_value());
  std::optional<std::string> version = read_file_text("/proc/self/stat");
  ASSERT_TRUE(version.has_value());
  EXPECT_FALSE(version->empty());
  std::optional<std::string> cut = read_file_text("/proc/self/stat", 3);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, version->substr(0, 3));
}

}  // namespace
}  // namespace tarnwick
