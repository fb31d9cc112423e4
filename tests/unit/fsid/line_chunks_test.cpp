// SPDX-License-Identifier: MIT
#include "fsid/line_chunks.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_builder.h"
#include "support/handles.h"

namespace tarnwick {
namespace {

std::vector<std::string> stream_pieces(const std::string& path, std::size_t max_chars) {
  UniqueFile file(std::fopen(path.c_str(), "re"));
  std::vector<std::string> pieces;
  while (std::optional<std::string> piece = read_line_chunk(file.get(), max_chars))
    pieces.push_back(*piece);
  return pieces;
}

std::vector<std::string> reader_pieces(const std::string& path, std::size_t max_chars) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  LineChunkReader reader(fd.get());
  std::vector<std::string> pieces;
  while (std::optional<std::string_view> piece = reader.next(max_chars))
    pieces.emplace_back(*piece);
  // The end stays the end.
  EXPECT_FALSE(reader.next(max_chars));
  return pieces;
}

std::string lines_of(std::size_t count, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += std::string(length + i % 7, static_cast<char>('a' + i % 26)) + "\n";
  return text;
}

// The reader gives the pieces that the stream reader gives, over files
// that cross its buffer, lines longer than a piece, a last line without a
// newline, NUL bytes and empty lines.
TEST(LineChunkReader, GivesTheStreamReadersPieces) {
  testing::ScratchDir dir;
  const std::string texts[] = {
      "",
      "a",
      "a\n",
      "\n\n\n",
      "no newline at the end",
      std::string("nul\0inside\nand\0\0more", 21),
      "major minor  #blocks  name\n\n   7 0 4096 loop0\n   7 1 4096 loop1\n",
      lines_of(400, 30),                          // about 14 KiB: several refills
      std::string(4095, 'x') + "\n" + "tail\n",   // a piece that ends at the buffer's end
      std::string(4096, 'y') + "\nafter",         // one that fills it whole
      std::string(10000, 'z'),                    // no newline at all
      lines_of(50, 98) + std::string(250, 'w'),   // lines about the piece length
  };
  for (std::size_t t = 0; t < std::size(texts); ++t) {
    dir.write("list", texts[t]);
    for (std::size_t max_chars : {1, 2, 31, 99, 100, 206, 4096}) {
      EXPECT_EQ(reader_pieces(dir.file("list"), max_chars), stream_pieces(dir.file("list"), max_chars))
          << "text " << t << ", pieces of " << max_chars;
    }
  }
}

TEST(LineChunkReader, PiecesAreCutToTheBuffer) {
  testing::ScratchDir dir;
  dir.write("list", std::string(5000, 'q') + "\n");
  std::vector<std::string> pieces = reader_pieces(dir.file("list"), 8192);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], std::string(LineChunkReader::BUFFER_CHARS, 'q'));
  EXPECT_EQ(pieces[1], std::string(5000 - LineChunkReader::BUFFER_CHARS, 'q') + "\n");
  EXPECT_TRUE(reader_pieces(dir.file("list"), 0).empty());
}

TEST(LineChunkReader, UnreadableDescriptorEndsAtOnce) {
  LineChunkReader reader(-1);
  EXPECT_FALSE(reader.next(99));
}

}  // namespace
}  // namespace tarnwick
