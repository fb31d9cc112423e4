// SPDX-License-Identifier: MIT
#include "tables/mount_table.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "table_test_util.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Checks reading, escaping, opening, appending and rewriting of mount tables. Reading tests run on
// tables in memory and compare the entries with the exact diagnostics; the same texts go through
// several read modes that must agree, and generated tables compare the quick look with the byte
// parser. Writing tests use files in a temporary directory and compare the bytes left on disk. A
// file size limit makes some writes fail part-way, after which only whole lines may remain.
MountEntry entry(std::string spec, std::string node, std::string type, std::string opts,
                 int freq = 0, int passno = 0) {
  return MountEntry{std::move(spec), std::move(node), std::move(type), std::move(opts), freq,
                    passno};
}

// Reads `text` and returns the entries and what went to standard error.
std::pair<std::vector<MountEntry>, std::string> read_reporting(const std::string& text) {
  MemoryTable table(text);
  // Capturing starts after the table is set up and ends after the last read, so the text holds
  // what reading reported, in order. Captures cannot be nested, so a caller must not have one
  // open.
  testing::internal::CaptureStderr();
  std::vector<MountEntry> entries = table.read_all();
  return {entries, testing::internal::GetCapturedStderr()};
}

// Reads in binary so that NUL bytes and carriage returns compare as they are on disk. A file that
// cannot be opened gives an empty string.
std::string file_contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test a directory of its own, removed with its contents afterwards, so tests can reuse
// names such as "mtab" without meeting one another's files.
class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so the pattern must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tarnwick-table.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// --- reading -------------------------------------------------------------

TEST(MountTableRead, ColumnsAreSeparatedByRunsOfBlanks) {
  // A '#' starts a comment only as the first byte after leading blanks; inside a column, as in
  // "/a#b" or even at the start of a later piece in "ro,#x", it is ordinary text.
  auto [entries, messages] = read_reporting(
      "  /dev/sda1\t/mnt  ext2 \t defaults 1 2\n"
      "\t/dev/sdb  /a#b  xfs  ro,#x 0 0\n");
  EXPECT_EQ(messages, "");
  EXPECT_EQ(entries, (std::vector<MountEntry>{entry("/dev/sda1", "/mnt", "ext2", "defaults", 1, 2),
                                              entry("/dev/sdb", "/a#b", "xfs", "ro,#x")}));
}

TEST(MountTableRead, MissingColumnsAreEmptyOrZero) {
  auto [entries, messages] = read_reporting(
      "/dev/a\n"
      "/dev/b /b\n"
      "/dev/c /c ext2 ro 3\n"
      "/dev/d /d ext2 ro \n");
  EXPECT_EQ(messages, "");
  EXPECT_EQ(entries, (std::vector<MountEntry>{entry("/dev/a", "", "", ""), entry("/dev/b", "/b", "", ""),
                                              entry("/dev/c", "/c", "ext2", "ro", 3, 0),
                                              entry("/dev/d", "/d", "ext2", "ro")}));
}

TEST(MountTableRead, CommentsAndBlankLinesAreSkippedButCounted) {
  auto [entries, messages] = read_reporting(
      "# comment\n"
      "   # indented comment\n"
      "\n"
      " \t \n"
      "a b c d x\n");
  EXPECT_TRUE(entries.empty());
  // The four skipped lines still count, so the message names the line a user sees in an editor.
  EXPECT_EQ(messages, "[mntent]: line 5 in test is bad\n");
}

struct LineCase {
  const char* line;
  bool good;
};

class LineValidityTest : public testing::TestWithParam<LineCase> {};

TEST_P(LineValidityTest, NumbersMustEndAtABlankOrTheLineEnd) {
  auto [entries, messages] = read_reporting(std::string(GetParam().line) + "\n");
  if (GetParam().good) {
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(messages, "");
  } else {
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(messages, "[mntent]: line 1 in test is bad\n");
  }
}

// Reading stops after the second number, so words behind it do no harm. A number must be digits up
// to a blank or the line end: a sign, a letter or a comma touching it makes the whole line bad,
// and no entry is returned.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineValidityTest,
    testing::Values(LineCase{"a b c d 0 0", true}, LineCase{"a b c d 1 2 extra words", true},
                    LineCase{"a b c d 1\t2\tx", true}, LineCase{"a b c d 1", true},
                    LineCase{"a b c d 12 34 ", true}, LineCase{"a b c d", true},
                    LineCase{"a b c d x 0", false}, LineCase{"a b c d -1 0", false},
                    LineCase{"a b c d +1 0", false}, LineCase{"a b c d 1x 0", false},
                    LineCase{"a b c d 1 x", false}, LineCase{"a b c d 1 2x", false},
                    LineCase{"a b c d 1 -2", false}, LineCase{"a b c d 1,2", false}));

TEST(MountTableRead, NumbersSaturate) {
  // Both numbers exceed an int. 4294967296 is 2 to the 32nd, which a plain cast to 32 bits would
  // turn into 0; it must become INT_MAX instead.
  auto [entries, messages] = read_reporting("a b c d 99999999999 4294967296\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].freq, INT_MAX);
  EXPECT_EQ(entries[0].passno, INT_MAX);
}

TEST(MountTableRead, FifthBadLineIgnoresTheRestOfTheFile) {
  MemoryTable table(
      "A a t o 0 0\n"      // 1
      "bad 1 2 3 x\n"      // 2
      "# comment\n"        // 3
      "bad 1 2 3 x\n"      // 4
      "\n"                 // 5
      "bad 1 2 3 x\n"      // 6
      "B b t o 0 0\n"      // 7
      "bad 1 2 3 x\n"      // 8: fourth
      "bad 1 2 3 x\n"      // 9: fifth
      "C c t o 0 0\n");    // 10: never returned
  testing::internal::CaptureStderr();
  std::vector<MountEntry> entries = table.read_all();
  std::optional<MountEntry> after = mount_table_read(table.stream);
  std::string messages = testing::internal::GetCapturedStderr();

  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].spec, "A");
  EXPECT_EQ(entries[1].spec, "B");
  EXPECT_EQ(after, std::nullopt);
  EXPECT_EQ(table.stream.bad_lines, 5);
  EXPECT_EQ(messages,
            "[mntent]: line 2 in test is bad\n"
            "[mntent]: line 4 in test is bad\n"
            "[mntent]: line 6 in test is bad\n"
            "[mntent]: line 8 in test is bad\n"
            "[mntent]: line 9 in test is bad; rest of file ignored\n");
}

// Makes a valid record of exactly the given length, newline not counted, by padding the spec. The
// tail is 11 bytes, so a length below 11 would wrap the unsigned subtraction; 12 gives a spec of
// one byte.
std::string line_of_length(std::size_t length) {
  std::string tail = " /n t o 0 0";
  return std::string(length - tail.size(), 's') + tail;
}

TEST(MountTableRead, LineOfTheLongestLengthIsRead) {
  // MAX_TABLE_LINE does not count the newline. The second record shows that reading goes on at the
  // right place after a line that fills the limit.
  auto [entries, messages] =
      read_reporting(line_of_length(MAX_TABLE_LINE) + "\nnext n t o 0 0\n");
  EXPECT_EQ(messages, "");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].spec.size(), MAX_TABLE_LINE - 11u);
  EXPECT_EQ(entries[1].spec, "next");
}

class OverlongLineTest : public testing::TestWithParam<std::size_t> {};

TEST_P(OverlongLineTest, StopsTheStream) {
  MemoryTable table("first n t o 0 0\n# c\n" + line_of_length(GetParam()) + "\nlast n t o 0 0\n");
  testing::internal::CaptureStderr();
  std::vector<MountEntry> entries = table.read_all();
  std::string messages = testing::internal::GetCapturedStderr();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].spec, "first");
  EXPECT_TRUE(table.stream.stopped);
  EXPECT_EQ(messages, "[mntent]: line 3 in test is bad; rest of file ignored\n");
}

INSTANTIATE_TEST_SUITE_P(Lengths, OverlongLineTest,
                         testing::Values(MAX_TABLE_LINE + 1, MAX_TABLE_LINE + 2, 200000));

TEST(MountTableReadLine, GivesEveryLineAsItIs) {
  using namespace std::string_literals;
  // The s suffix keeps the whole literal; without it the string would end at the NUL byte inside
  // the "bad" line.
  const std::string text = "# c\n\n  a b c d 0 0\r\nbad x\0y 1 2 z\ntorn"s;
  MemoryTable table(text);
  std::vector<std::string> lines;
  std::string line;
  while (mount_table_read_line(table.stream, line) == LineRead::line) lines.push_back(line);
  // Lines come back untouched, with newline, carriage return and NUL, and a comment or bad line is
  // returned like an entry. The last one has no newline, which is how a caller can tell that it is
  // torn.
  EXPECT_EQ(lines, (std::vector<std::string>{"# c\n", "\n", "  a b c d 0 0\r\n",
                                             "bad x\0y 1 2 z\n"s, "torn"}));
  EXPECT_EQ(table.stream.line_number, 5);
}

TEST(MountTableReadLine, StopsAtALineTooLong) {
  MemoryTable table("a\n" + std::string(MAX_TABLE_LINE + 1, 'x') + "\nb\n");
  std::string line;
  EXPECT_EQ(mount_table_read_line(table.stream, line), LineRead::line);
  EXPECT_EQ(mount_table_read_line(table.stream, line), LineRead::too_long);
  // After a line that is too long the stream is at its end; "b" is never returned.
  EXPECT_EQ(mount_table_read_line(table.stream, line), LineRead::end);
}

struct ParseCase {
  std::string line;
  TableLine kind;
};

class ParseTableLineTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTableLineTest, TellsEntriesFromNothingAndBadLines) {
  MountEntry parsed;
  EXPECT_EQ(parse_table_line(GetParam().line, parsed), GetParam().kind) << GetParam().line;
}

// A comment is recognised in the raw text, before escapes are undone, so a spec written as \043a
// is an entry whose name starts with '#'. A line holding only a carriage return counts as blank.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseTableLineTest,
    testing::Values(ParseCase{"a b c d 0 0", TableLine::entry}, ParseCase{"a", TableLine::entry},
                    ParseCase{"", TableLine::nothing}, ParseCase{" \t", TableLine::nothing},
                    ParseCase{"  # x y", TableLine::nothing}, ParseCase{"\r", TableLine::nothing},
                    ParseCase{"\\043a b c d 0 0", TableLine::entry},
                    ParseCase{"a b c d x 0", TableLine::bad},
                    ParseCase{"a b c d 0 -1", TableLine::bad}));

TEST(MountTableRead, CarriageReturnBeforeLineFeedIsDropped) {
  // Only a carriage return directly before the line feed belongs to the line end. The one inside
  // "x\ry" is neither dropped nor treated as a blank, so it stays in the column.
  auto [entries, messages] = read_reporting("a b c d 1 2\r\nx\ry n t o\r\n");
  EXPECT_EQ(messages, "");
  EXPECT_EQ(entries, (std::vector<MountEntry>{entry("a", "b", "c", "d", 1, 2),
                                              entry("x\ry", "n", "t", "o")}));
}

TEST(MountTableRead, LastLineWithoutNewlineIsUsedWithAWarning) {
  // The torn line is still parsed in full, numbers included; the warning names the table and not a
  // line.
  auto [entries, messages] = read_reporting("a b c d 0 0\nlast n t o 1 2");
  EXPECT_EQ(messages, "[mntent]: warning: no final newline at the end of test\n");
  EXPECT_EQ(entries, (std::vector<MountEntry>{entry("a", "b", "c", "d"),
                                              entry("last", "n", "t", "o", 1, 2)}));
}

TEST(MountTableRead, NulByteEndsTheLineText) {
  using namespace std::string_literals;
  // What follows a NUL on its line is ignored, so the malformed words after "1 2" do not make the
  // first line bad. A line that begins with a NUL counts as blank, and the reader still goes on at
  // the next newline.
  auto [entries, messages] = read_reporting(
      "a b c d 1 2\0 garbage x\n"
      "\0hidden n t o 0 0\n"
      "next n t o 0 0\n"s);
  EXPECT_EQ(messages, "");
  EXPECT_EQ(entries, (std::vector<MountEntry>{entry("a", "b", "c", "d", 1, 2),
                                              entry("next", "n", "t", "o")}));
}

TEST(MountTableRead, EmptyFileHasNoEntries) {
  auto [entries, messages] = read_reporting("\n");
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(messages, "");
}

// --- escapes -------------------------------------------------------------

struct UnescapeCase {
  // The column as it stands in the file, and the bytes it must turn into.
  std::string written, read;
};

class UnescapeTest : public testing::TestWithParam<UnescapeCase> {};

TEST_P(UnescapeTest, EveryThreeDigitOctalEscapeIsAByte) {
  EXPECT_EQ(unescape_field(GetParam().written), GetParam().read);
  // and the reader applies it to each string column
  auto [entries, messages] = read_reporting(GetParam().written + " " + GetParam().written + " " +
                                            GetParam().written + " " + GetParam().written + "\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], entry(GetParam().read, GetParam().read, GetParam().read, GetParam().read));
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, UnescapeTest,
    testing::Values(UnescapeCase{"/mnt/my\\040disk", "/mnt/my disk"},
                    UnescapeCase{"a\\011b\\012c\\134d", "a\tb\nc\\d"},
                    UnescapeCase{"\\101\\102", "AB"},     // any octal escape, not only four
                    UnescapeCase{"\\777", "\xff"},       // modulo 256
                    UnescapeCase{"\\400x", "\0x"s},      // 256 is a NUL byte
                    UnescapeCase{"\\12", "\\12"},         // two digits: a plain backslash
                    UnescapeCase{"x\\", "x\\"},           // at the end
                    UnescapeCase{"\\8000", "\\8000"},     // not octal
                    UnescapeCase{"\\0401", " 1"},         // exactly three digits
                    UnescapeCase{"\\\\040", "\\ "},       // first backslash stays
                    UnescapeCase{"\\04", "\\04"}));

TEST(EscapeField, OnlyTheFourSeparatorsAndNulAreEscaped) {
  // Decimal 32, 9, 10 and 92 in octal are 040, 011, 012 and 134. The backslash must be among them,
  // or a name that holds the four characters \040 would read back as a blank.
  EXPECT_EQ(escape_field(" \t\n\\"), "\\040\\011\\012\\134");
  EXPECT_EQ(escape_field("a\0b"s), "a\\000b");
  // A '#' is left alone here because it matters only at the start of a line; mount_table_append
  // writes it as \043 there, as the append tests show.
  EXPECT_EQ(escape_field("a\rb#c\xff"), "a\rb#c\xff");
  EXPECT_EQ(escape_field(""), "");
}

// --- opening and appending -----------------------------------------------

class MountTableFileTest : public TempDir {};

// --- reading the whole file at once ---------------------------------------

// What one read of `text` gave: entries, lines, messages and the stream's
// counts at the end.
struct ReadResult {
  std::vector<MountEntry> entries;
  std::string messages;
  int line_number = 0;
  int bad_lines = 0;
  bool stopped = false;
  bool whole = false;
  // Comparing every member means that two ways of reading must agree on diagnostics and final
  // counts as well as on entries.
  bool operator==(const ReadResult&) const = default;
};

// How a test reads the table: line by line from the file, all of it read
// in at once first, or through the window refilled as lines are taken.
enum class ReadMode { by_line, whole, window };

// Must run before the first line is taken from the stream. With by_line it does nothing, which
// leaves the stream reading from its file.
void prepare(MountTableStream& stream, ReadMode mode) {
  if (mode == ReadMode::whole) {
    EXPECT_TRUE(mount_table_read_all(stream));
  }
  if (mode == ReadMode::window) mount_table_read_ahead(stream);
}

ReadResult read_as(const std::string& text, ReadMode mode) {
  MemoryTable table(text);
  prepare(table.stream, mode);
  ReadResult result;
  testing::internal::CaptureStderr();
  result.entries = table.read_all();
  result.messages = testing::internal::GetCapturedStderr();
  // The counts are taken after read_all has reached the end or a stop, so they describe the whole
  // run and not a point within it.
  result.line_number = table.stream.line_number;
  result.bad_lines = table.stream.bad_lines;
  result.stopped = table.stream.stopped;
  result.whole = mount_table_read_whole(table.stream);
  return result;
}

std::vector<std::string> lines_as(const std::string& text, ReadMode mode) {
  MemoryTable table(text);
  prepare(table.stream, mode);
  std::vector<std::string> lines;
  std::string line;
  LineRead result;
  while ((result = mount_table_read_line(table.stream, line)) == LineRead::line)
    lines.push_back(line);
  // The reason for stopping becomes the last element, so two modes that return the same lines but
  // end differently still compare unequal.
  lines.push_back(result == LineRead::end ? "end" : "too long");
  return lines;
}

class ReadAllTest : public testing::TestWithParam<std::string> {};

// The reader of a file read in at once, or through a window, follows the
// same rules as the one that reads it line by line: the same entries,
// messages, counts and stop.
TEST_P(ReadAllTest, ReadsAsTheLineReaderDoes) {
  // The line reader's result is the reference for the other two modes. Its own correctness is
  // established by the tests above, which compare it with literal results.
  ReadResult by_line = read_as(GetParam(), ReadMode::by_line);
  EXPECT_EQ(read_as(GetParam(), ReadMode::whole), by_line);
  EXPECT_EQ(read_as(GetParam(), ReadMode::window), by_line);
  std::vector<std::string> lines = lines_as(GetParam(), ReadMode::by_line);
  EXPECT_EQ(lines_as(GetParam(), ReadMode::whole), lines);
  EXPECT_EQ(lines_as(GetParam(), ReadMode::window), lines);
}

// Lines of every kind the reader meets, of lengths around the 64 bytes its
// quick look takes at once: blanks anywhere, escapes, comments, carriage
// returns, NUL bytes, missing and malformed columns (a fixed sequence).
std::string assorted_table() {
  // Bytes listed more than once, such as digits, blanks and NUL, are drawn more often. The size is
  // taken from the array because the NULs inside would end a strlen; minus one leaves out the
  // terminator.
  static constexpr char alphabet[] = "aZ/.-_ \t\\0177#\r\0\0\\" "0123456789 \t";
  std::uint32_t state = 12345;
  auto next = [&](std::uint32_t bound) {
    // Unsigned arithmetic wraps, so the sequence is the same on every run and platform. The shift
    // drops the low bits, which repeat after short periods in a generator of this kind. Adding or
    // moving a draw changes every line after it.
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  };
  std::string text;
  for (int line = 0; line < 4000; ++line) {
    std::uint32_t length = next(90);
    if (next(3) == 0) {
      // A record-like line: four columns and two numbers, with some noise.
      std::string columns;
      for (int column = 0; column < 6; ++column) {
        // The first four columns are 1 to 20 bytes wide and the two numbers 1 to 3 digits. Noise
        // may still put blanks, a '#' or a NUL into a column, so not every such line is an entry.
        std::uint32_t width = 1 + next(column < 4 ? 20 : 3);
        for (std::uint32_t i = 0; i < width; ++i)
          columns += column < 4 ? alphabet[next(sizeof alphabet - 1)] : static_cast<char>('0' + next(10));
        columns += next(4) == 0 ? "\t" : " ";
      }
      text += columns;
    } else {
      for (std::uint32_t i = 0; i < length; ++i) text += alphabet[next(sizeof alphabet - 1)];
    }
    // The alphabet holds no newline, so the text has exactly 4000 lines; the count checked by the
    // quick look test relies on it.
    text += '\n';
  }
  return text;
}

// Many windows' worth: lines of many lengths up to the longest, crossing
// the window's end at many offsets, and a bad line late in the file.
std::string long_table() {
  std::string text;
  // Lengths start at 12, 43, 136 and grow by times 3 plus 7. Reduced by the limit and raised by
  // 12, they give lines of 24, 55 and 148 bytes and later ones of scattered size. Adding 12 keeps
  // them long enough for line_of_length, and min keeps them readable.
  for (std::size_t length = 12; text.size() < 6 * (MAX_TABLE_LINE + 1); length = length * 3 + 7)
    text += line_of_length(std::min(length % MAX_TABLE_LINE + 12, MAX_TABLE_LINE)) + "\n";
  for (int i = 0; i < 20000; ++i) text += "none /mnt/" + std::to_string(i) + " tmpfs rw 0 0\n";
  text += line_of_length(MAX_TABLE_LINE) + "\n";
  // A bad line this late makes the reported line number depend on counting correctly across every
  // refill.
  text += "bad 1 2 3 x\n";
  // The last line has no newline; the final parameter of ReadAllTest adds one itself before it
  // appends a line that is too long.
  text += line_of_length(MAX_TABLE_LINE);
  return text;
}

// Several parameters differ only at the end of the file, where the modes are most likely to part:
// with or without a final newline, a longest line that is the last, a fifth bad line with or
// without more after it, and a line that is too long in the middle or at the end.
INSTANTIATE_TEST_SUITE_P(
    Tables, ReadAllTest,
    testing::Values(
        ""s, "\n"s, "a b c d 0 0\n"s, "a b c d 0 0"s,
        "  /dev/sda1\t/mnt  ext2 \t defaults 1 2\n\t/dev/sdb  /a#b  xfs  ro,#x 0 0\n"s,
        "/dev/a\n/dev/b /b\n/dev/c /c ext2 ro 3\n"s,
        "# comment\n   # indented\n\n \t \na b c d x\n"s,
        "a\\040b /m\\011n t\\134 o\\000p 0 0\n\\043s n t o\n"s,
        "a b c d 0 0\r\nbad x\0y 1 2 z\nnul\0 n t o 0 0\ntorn n t o"s,
        "A a t o 0 0\nbad 1 2 3 x\n# c\nbad 1 2 3 x\n\nbad 1 2 3 x\nB b t o 0 0\n"
        "bad 1 2 3 x\nbad 1 2 3 x\nC c t o 0 0\n"s,
        "A a t o 0 0\nb 1 2 3 x\nb 1 2 3 x\nb 1 2 3 x\nb 1 2 3 x\nb 1 2 3 x\n"s,
        line_of_length(MAX_TABLE_LINE) + "\nnext n t o 0 0\n",
        line_of_length(MAX_TABLE_LINE),
        "first n t o 0 0\n" + line_of_length(MAX_TABLE_LINE + 1),
        "first n t o 0 0\n" + line_of_length(MAX_TABLE_LINE + 1) + "\nlast n t o 0 0\n",
        "first n t o 0 0\n" + line_of_length(MAX_TABLE_LINE + 2) + "\n",
        "first n t o 0 0\n" + line_of_length(200000) + "\nlast n t o 0 0\n", long_table(),
        long_table() + "\n" + line_of_length(MAX_TABLE_LINE + 1) + "\nnever n t o 0 0\n"));

// Calls `check(line, kind, expected, table)` for each line of `text`: the
// line as the byte reader parses it alone (`kind`, `expected`), and a
// table in memory holding it with more after it (so that it may be looked
// at as a whole), read in and nothing taken yet.
template <typename Check>
void each_line_in_memory(const std::string& text, Check&& check) {
  // The text must end in a newline. Otherwise find would return npos, adding one would wrap to 0,
  // and the loop would start over from the first line without end.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    MountEntry expected;
    TableLine kind = parse_table_line(std::string_view(line), expected);
    // The added comment puts 102 bytes after the line's newline, more than the 64 of one look, and
    // yields no entry of its own.
    MemoryTable table(line + "\n#" + std::string(100, ' ') + "\n");
    // A failed assertion here returns from this helper only and leaves the remaining lines
    // unchecked, so a test should also verify how many it saw.
    ASSERT_TRUE(mount_table_read_all(table.stream));
    check(line, kind, expected, table);
  }
}

// A line read from memory with more of the table after it is parsed by one
// look at its bytes; alone (nothing readable past its end) byte by byte.
// Both give the same for every line of an assorted table.
TEST(MountTableReadAll, TheQuickLookParsesAsTheByteReader) {
  std::size_t checked = 0;
  each_line_in_memory(assorted_table(), [&](const std::string& line, TableLine kind,
                                            const MountEntry& expected, MemoryTable& table) {
    MountEntryView read;
    testing::internal::CaptureStderr();
    bool got = mount_table_read_into(table.stream, read);
    std::string messages = testing::internal::GetCapturedStderr();
    // After this line the table holds only a comment, so the read succeeds exactly when the line
    // itself is an entry; a blank, comment or bad line leads on to the end.
    ASSERT_EQ(got, kind == TableLine::entry) << line;
    if (got) {
      EXPECT_EQ(read.entry(), expected) << line;
    }
    EXPECT_EQ(messages, kind == TableLine::bad ? "[mntent]: line 1 in test is bad\n" : "") << line;
    // Not reached when an assertion above has returned from the lambda, so the total also shows
    // that no line was skipped.
    ++checked;
  });
  EXPECT_EQ(checked, 4000u);
}

// Lines near the plainest form of a record, each a little off in some way
// (blanks, escapes, a carriage return, a comment, "ignore", numbers other
// than "0 0", a length about the 64 bytes of one look), a fixed sequence.
std::string nearly_plain_table() {
  // An empty column is left out when the line is built, giving a record with a missing number. The
  // row with "0 0" gives three numbers instead, and "00" and "0x" differ from a plain "0" by one
  // byte, the first still valid and the second not.
  const char* columns[][6] = {
      {"none", "/mnt/a", "tmpfs", "rw", "0", "0"},
      {"/dev/sda1", "/", "ext4", "rw,relatime", "1", "1"},
      {"x", "/m", "ignore", "rw", "0", "0"},
      {"#x", "/m", "t", "o", "0", "0"},
      {"a\\040b", "/m\\011n", "t", "o", "0", "0"},
      {"s", "n", "t", "o", "0", "0x"},
      {"s", "n", "t", "o", "00", "0"},
      {"s", "n", "t", "o", "0", ""},
      {"s", "n", "t", "o", "0 0", "0"},
  };
  std::uint32_t state = 777;
  auto next = [&](std::uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  };
  std::string text;
  for (int line = 0; line < 3000; ++line) {
    const auto& row = columns[next(sizeof columns / sizeof columns[0])];
    std::string out = next(8) == 0 ? " " : "";
    for (int column = 0; column < 6; ++column) {
      std::string field = row[column];
      // Up to 49 extra bytes move the line end across the 64-byte mark: the first row is 24 bytes
      // with single blanks and grows to at most 73.
      if (column == 1) field += std::string(next(50), 'd');
      if (field.empty()) continue;
      // The second draw is made only when the first did not choose a tab, so about one separator
      // in six is a tab and about one in seven of the rest is two blanks.
      if (column > 0) out += next(6) == 0 ? "\t" : next(7) == 0 ? "  " : " ";
      out += field;
    }
    if (next(10) == 0) out += "\r";
    // Behind a carriage return this moves it away from the line feed, so it becomes part of the
    // last column instead of the line end.
    if (next(12) == 0) out += " trailing";
    text += out + "\n";
  }
  return text;
}

// The quick look for plain records takes a line only where the general
// reader takes it as an entry, with the same spec and node, of a type
// other than "ignore", and with nothing to say of it; every other line it
// leaves, taking nothing, to the general reader.
TEST(MountTableReadAll, PlainLinesAreTakenAsTheGeneralReaderTakesThem) {
  std::size_t plain = 0;
  std::size_t others = 0;
  each_line_in_memory(nearly_plain_table(), [&](const std::string& line, TableLine kind,
                                                const MountEntry& expected, MemoryTable& table) {
    PlainLine taken;
    if (mount_table_take_plain_line(table.stream, taken)) {
      ++plain;
      ASSERT_EQ(kind, TableLine::entry) << line;
      EXPECT_NE(expected.type, "ignore") << line;
      EXPECT_EQ(std::string(taken.spec), expected.spec) << line;
      EXPECT_EQ(std::string(taken.node), expected.node) << line;
      // The line is described by its place in the table's memory. Being the first line it starts
      // at 0, and the stream moves on by its length plus one for the newline.
      EXPECT_EQ(taken.start, 0u);
      EXPECT_EQ(taken.length, line.size());
      EXPECT_EQ(table.stream.taken, line.size() + 1);
      EXPECT_EQ(table.stream.line_number, 1);
    } else {
      ++others;
      // A refusal must leave position and line count as they were, because the general reader then
      // starts on the same line; a partial advance would lose bytes or count the line twice.
      EXPECT_EQ(table.stream.taken, 0u) << line;
      EXPECT_EQ(table.stream.line_number, 0) << line;
    }
  });
  // Both kinds were met, many times each, where the processor has the
  // instructions for the quick look; without them every line goes to the
  // general reader.
#if defined(__SSE2__)
  EXPECT_GT(plain, 100u);
#else
  EXPECT_EQ(plain, 0u);
#endif
  EXPECT_GT(others, 300u);
}

TEST(MountTableReadAll, ColumnsReuseTheEntrysStrings) {
  MemoryTable table("a /the/first/node/of/some/length t o 0 0\nb /n t o 0 0\n");
  ASSERT_TRUE(mount_table_read_all(table.stream));
  MountEntry entry;
  ASSERT_TRUE(mount_table_read_into(table.stream, entry));
  // The second node is shorter than the first, so it fits the memory that the string already has.
  // An unchanged pointer shows that the column was assigned in place and not built as a new
  // string. A view or pointer into the entry therefore does not survive the next read.
  const char* storage = entry.node.data();
  ASSERT_TRUE(mount_table_read_into(table.stream, entry));
  EXPECT_EQ(entry, (MountEntry{"b", "/n", "t", "o", 0, 0}));
  EXPECT_EQ(entry.node.data(), storage);
  EXPECT_FALSE(mount_table_read_into(table.stream, entry));
  // Checked after the failed read, because only then has the reader met the end of the table.
  EXPECT_TRUE(mount_table_read_whole(table.stream));
}

// --- the text of a rewritten table ---------------------------------------

TEST(TableText, JoinsLinesAndEndsATornOneBeforeTheNext) {
  EXPECT_EQ(table_text({}), "");
  EXPECT_EQ(table_text({"a b c d 0 0\n", "torn"}), "a b c d 0 0\ntorn");
  // The torn line gets a newline only because another line follows it; in the case before it is
  // last and stays torn. The escape \040 is copied as it is, not decoded or escaped again.
  EXPECT_EQ(table_text({"a\n", "torn", "b\\040c n t o 0 0\n"}), "a\ntorn\nb\\040c n t o 0 0\n");
}

TEST_F(MountTableFileTest, FailedOpenStopsTheStream) {
  // Cleared first so that ENOENT can only come from this open; the caller relies on errno to say
  // why it failed.
  errno = 0;
  MountTableStream stream = mount_table_open(path("missing"), "r");
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(stream.file);
  EXPECT_TRUE(stream.stopped);
  EXPECT_EQ(stream.name, path("missing"));
  EXPECT_EQ(mount_table_read(stream), std::nullopt);
  // Closing a stream that has no file must be harmless, so callers need no separate path for a
  // failed open.
  mount_table_close(stream);
}

TEST_F(MountTableFileTest, CreatedFilesArePrivateAndTheUmaskIsRestored) {
  // Under 022 a file made with the usual mode 0666 would end up as 0644. The 0600 expected below
  // therefore shows that the open itself narrows the permissions.
  mode_t previous = umask(022);
  MountTableStream stream = mount_table_open(path("new"), "w");
  // The umask can be read only by setting it, so this one call both fetches what the open left
  // behind and puts the test program's own value back. It comes before the assertions, which could
  // return early.
  mode_t after = umask(previous);
  ASSERT_TRUE(stream.file);
  mount_table_close(stream);
  EXPECT_EQ(after, 022);
  struct stat info;
  ASSERT_EQ(stat(path("new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(MountTableFileTest, AppendWritesTheFixedFormAtTheEnd) {
  std::ofstream(path("mtab")) << "old o t x 0 0\n";
  MountTableStream stream = mount_table_open(path("mtab"), "a+");
  ASSERT_TRUE(stream.file);
  ASSERT_TRUE(mount_table_read(stream));  // reading first must not move the append
  // An append that reports done has been accepted, perhaps only into the buffer; the flush below
  // is what reports whether the bytes reached the file.
  EXPECT_EQ(mount_table_append(stream, entry("/dev/a b", "/mnt/x\ty", "ext2", "ro\\x", 1, 2)), TableUpdate::done);
  // Only the first byte of the line could start a comment, so '#' becomes \043 at the start of the
  // spec but stays as it is in the node.
  EXPECT_EQ(mount_table_append(stream, entry("#s", "n#", "t", "o")), TableUpdate::done);
  EXPECT_EQ(mount_table_flush(stream), TableUpdate::done);
  mount_table_close(stream);
  EXPECT_EQ(file_contents(path("mtab")),
            "old o t x 0 0\n"
            "/dev/a\\040b /mnt/x\\011y ext2 ro\\134x 1 2\n"
            "\\043s n# t o 0 0\n");
}

struct TornTailCase {
  const char* mode;
  std::string old, expected;
};

class TornTailTest : public TempDir, public testing::WithParamInterface<TornTailCase> {};

TEST_P(TornTailTest, ALineWithoutNewlineIsEndedBeforeTheAppend) {
  std::ofstream(path("mtab")) << GetParam().old;
  MountTableStream stream = mount_table_open(path("mtab"), GetParam().mode);
  ASSERT_TRUE(stream.file);
  EXPECT_EQ(mount_table_append(stream, entry("none", "/b", "tmpfs", "rw")), TableUpdate::done);
  // Text is appended without a newline being added, so the stream must remember that its last line
  // is torn and end it before the next append.
  EXPECT_EQ(mount_table_append_text(stream, "torn"), TableUpdate::done);
  EXPECT_EQ(mount_table_append(stream, entry("none", "/c", "tmpfs", "rw")), TableUpdate::done);
  EXPECT_EQ(mount_table_flush(stream), TableUpdate::done);
  // Appending after a flush must not add a second newline, and this line is written by the close
  // alone.
  EXPECT_EQ(mount_table_append(stream, entry("none", "/d", "tmpfs", "rw")), TableUpdate::done);
  mount_table_close(stream);
  EXPECT_EQ(file_contents(path("mtab")), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tails, TornTailTest,
    testing::Values(
        TornTailCase{"a+", "none /a tmpfs rw 0 0\nnone /mnt/torn",
                     "none /a tmpfs rw 0 0\nnone /mnt/torn\nnone /b tmpfs rw 0 0\n"
                     "torn\nnone /c tmpfs rw 0 0\nnone /d tmpfs rw 0 0\n"},
        TornTailCase{"a+", "", "none /b tmpfs rw 0 0\ntorn\nnone /c tmpfs rw 0 0\n"
                               "none /d tmpfs rw 0 0\n"},
        // A stream that cannot read the file back still ends its own torn line.
        TornTailCase{"w", "gone", "none /b tmpfs rw 0 0\ntorn\nnone /c tmpfs rw 0 0\n"
                                  "none /d tmpfs rw 0 0\n"}));

TEST_F(MountTableFileTest, ALineTooLongToReadBackIsNotWritten) {
  std::ofstream(path("mtab")) << "old o t x 0 0\n";
  MountTableStream stream = mount_table_open(path("mtab"), "a+");
  ASSERT_TRUE(stream.file);
  // Every byte of the path is a blank, written as four bytes.
  std::string longest_node(PATH_MAX, ' ');
  // With a PATH_MAX of 4096, four columns of 4 * 4096 bytes make 65536; five blanks and two
  // numbers of ten digits bring the line to 65561 bytes, which MAX_TABLE_LINE must still allow.
  EXPECT_EQ(mount_table_append(stream, entry(std::string(PATH_MAX, ' '), longest_node,
                                              std::string(PATH_MAX, ' '),
                                              std::string(PATH_MAX, ' '), INT_MAX, INT_MAX)),
            TableUpdate::done);
  errno = 0;
  // The node alone reaches the limit, so the other columns take the line beyond it. Such a line
  // would stop every later reader and hide the rest of the table, which is why it is refused
  // before it is written.
  EXPECT_EQ(mount_table_append(stream, entry("s", std::string(MAX_TABLE_LINE, 'n'), "t", "o")),
            TableUpdate::not_written);
  EXPECT_EQ(errno, ENAMETOOLONG);
  mount_table_close(stream);

  MountTableStream in = mount_table_open(path("mtab"), "r");
  std::vector<MountEntry> back;
  while (std::optional<MountEntry> read = mount_table_read(in)) back.push_back(*read);
  mount_table_close(in);
  // The old entry and the long one are there, and nothing of the refused line.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].node, longest_node);
  EXPECT_EQ(back[1].passno, INT_MAX);
}

class RoundTripTest : public TempDir, public testing::WithParamInterface<MountEntry> {};

TEST_P(RoundTripTest, WrittenEntryReadsBackIdentically) {
  MountTableStream out = mount_table_open(path("t"), "w");
  ASSERT_TRUE(out.file);
  ASSERT_EQ(mount_table_append(out, GetParam()), TableUpdate::done);
  // No flush comes before this, so the close must write what is buffered before the file is opened
  // again.
  mount_table_close(out);

  MountTableStream in = mount_table_open(path("t"), "r");
  testing::internal::CaptureStderr();
  std::optional<MountEntry> back = mount_table_read(in);
  // Silence also shows that the line was ended with a newline, since a torn one would give a
  // warning.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(back, GetParam());
  EXPECT_EQ(mount_table_read(in), std::nullopt);
  mount_table_close(in);
}

// The values hold what the format uses itself: separators, '#', backslashes and NUL. A spec that
// is literally \043 must be written with its backslash as \134, or it would come back as '#'. The
// carriage return in the options survives because the numbers stand between it and the line feed.
INSTANTIATE_TEST_SUITE_P(
    Entries, RoundTripTest,
    testing::Values(entry("/dev/sda1", "/", "ext4", "rw,errors=remount-ro", 0, 1),
                    entry("/dev/my disk", "/mnt/a b\tc", "ext2", "ro", 1, 2),
                    entry("host:/ex port", "/mnt/new\nline", "nfs", "addr=1.2.3.4"),
                    entry("\\\\server\\share", "/mnt/back\\slash\\040", "smbfs", "x\\"),
                    entry("LABEL=\xc3\xa9t\xc3\xa9", "/mnt/\xff\x01", "xfs", "#not,a,comment"),
                    entry("a#b", "#", "t", "o", INT_MAX, INT_MAX),
                    entry("#spec", "#node", "#t", "#o"),
                    entry("\\043", "/n", "t", "o"),
                    entry("nul\0x"s, "/n\0"s, "\0"s, "o\0o"s),
                    entry("x\r", "y\r", "z\r", "w\r")));

TEST_F(MountTableFileTest, EntriesTheFormatCannotHoldStillGiveWholeLines) {
  MountTableStream out = mount_table_open(path("t"), "w");
  ASSERT_TRUE(out.file);
  mount_table_append(out, entry("", "", "", ""));              // empty columns
  mount_table_append(out, entry("neg", "n", "t", "o", -1, -7));  // negative numbers
  mount_table_close(out);

  // An empty column would let the next one slide into its place, so each gets a word instead:
  // none, none, unknown and defaults. Negative numbers become 0 because the reader refuses a sign.
  // These entries do not read back as they were given.
  EXPECT_EQ(file_contents(path("t")), "none none unknown defaults 0 0\nneg n t o 0 0\n");
}

// A file size limit makes writes fail part-way, as a full disk does.
// The streams ignore SIGXFSZ themselves; the signal keeps its default
// action (ending the program) here otherwise.
class FailingWriteTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit_), 0);
    // The default action is set explicitly, so that a later SIG_IGN can only come from the stream
    // and not from the environment that started the tests.
    saved_handler_ = signal(SIGXFSZ, SIG_DFL);
    std::ofstream(path("mtab")) << old_;
  }
  void TearDown() override {
    // The limit applies to the whole process, so it is lifted before anything else runs; a later
    // test or report could otherwise fail to write.
    setrlimit(RLIMIT_FSIZE, &saved_limit_);
    signal(SIGXFSZ, saved_handler_);
    TempDir::TearDown();
  }
  void limit_file_size(rlim_t bytes) {
    struct rlimit limit = saved_limit_;
    // Only the soft limit is lowered. A process without privileges could not raise the hard one
    // again, and TearDown would fail to restore it.
    limit.rlim_cur = bytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  const std::string old_ = "old o t x 0 0\n";
  struct rlimit saved_limit_ {};
  sighandler_t saved_handler_ = SIG_DFL;
};

sighandler_t current_file_size_action() {
  struct sigaction action {};
  // With a null new action the call only reads the current one.
  sigaction(SIGXFSZ, nullptr, &action);
  return action.sa_handler;
}

TEST_F(FailingWriteTest, FailedFlushLeavesTheFileAsItWas) {
  MountTableStream stream = mount_table_open(path("mtab"), "a+");
  ASSERT_TRUE(stream.file);
  EXPECT_EQ(current_file_size_action(), SIG_IGN);
  // The old text is 14 bytes, so the limit is 24. The new line has 30 bytes, of which 10 fit
  // before the write fails.
  limit_file_size(old_.size() + 10);  // the new line fits only in part
  EXPECT_EQ(mount_table_append(stream, entry("/dev/new", "/mnt/new", "ext2", "rw")), TableUpdate::done);
  errno = 0;
  // The append succeeded into the buffer, so the flush is the first to see the failure. It must
  // also take back the part that was written, because the file is expected to hold the old 14
  // bytes only.
  EXPECT_EQ(mount_table_flush(stream), TableUpdate::not_written);
  EXPECT_EQ(errno, EFBIG);
  mount_table_close(stream);
  EXPECT_EQ(current_file_size_action(), SIG_DFL);  // the action comes back
  EXPECT_EQ(file_contents(path("mtab")), old_);
}

TEST_F(FailingWriteTest, SignalRaisedWhileBlockedIsNotLeftPending) {
  // As inside the mount's critical section, where every signal is blocked.
  sigset_t file_size, previous, pending;
  sigemptyset(&file_size);
  sigaddset(&file_size, SIGXFSZ);
  // A blocked signal can stay pending even while its action is to ignore it. Once the close brings
  // back the default action, unblocking would deliver it and end the program.
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &file_size, &previous), 0);
  MountTableStream stream = mount_table_open(path("mtab"), "a+");
  ASSERT_TRUE(stream.file);
  limit_file_size(old_.size() + 10);
  EXPECT_EQ(mount_table_append(stream, entry("/dev/new", "/mnt/new", "ext2", "rw")), TableUpdate::done);
  EXPECT_EQ(mount_table_flush(stream), TableUpdate::not_written);
  mount_table_close(stream);
  // Looked at after the close and before the old mask returns, which is the last moment when a
  // leftover signal can be seen without being delivered.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGXFSZ));
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(file_contents(path("mtab")), old_);
}

TEST_F(FailingWriteTest, ReadingStreamsLeaveTheSignalAlone) {
  MountTableStream stream = mount_table_open(path("mtab"), "r");
  ASSERT_TRUE(stream.file);
  EXPECT_EQ(current_file_size_action(), SIG_DFL);
  mount_table_close(stream);
}

TEST_F(FailingWriteTest, FailedSyncIsReported) {
  MountTableStream stream = mount_table_open(path("mtab"), "a+");
  ASSERT_TRUE(stream.file);
  limit_file_size(old_.size() + 10);
  EXPECT_EQ(mount_table_append(stream, entry("/dev/new", "/mnt/new", "ext2", "rw")), TableUpdate::done);
  errno = 0;
  // No flush is called first, so the sync has to write the buffer itself and report that failure,
  // with errno kept.
  EXPECT_EQ(mount_table_sync(stream), TableUpdate::not_written);
  EXPECT_EQ(errno, EFBIG);
  mount_table_close(stream);
  EXPECT_EQ(file_contents(path("mtab")), old_);
}

TEST_F(FailingWriteTest, AppendLongerThanTheBufferFailsWithoutATornLine) {
  MountTableStream stream = mount_table_open(path("mtab"), "a+");
  ASSERT_TRUE(stream.file);
  // The limit of 114 bytes lets a good part of the long line through before the write fails, so
  // the append has to undo it.
  limit_file_size(old_.size() + 100);
  // Longer than stdio's buffer, so the write itself reaches the file.
  EXPECT_EQ(mount_table_append(stream, entry(std::string(20000, 's'), "/n", "t", "o")), TableUpdate::not_written);
  mount_table_close(stream);
  EXPECT_EQ(file_contents(path("mtab")), old_);
}

TEST_F(FailingWriteTest, CloseWithoutFlushNeverTearsALine) {
  MountTableStream stream = mount_table_open(path("mtab"), "a+");
  ASSERT_TRUE(stream.file);
  limit_file_size(old_.size() + 10);
  EXPECT_EQ(mount_table_append(stream, entry("/dev/new", "/mnt/new", "ext2", "rw")), TableUpdate::done);
  // The close returns nothing that is checked here, so the failed line is lost silently; a caller
  // that must know has to flush or sync first.
  mount_table_close(stream);
  EXPECT_EQ(file_contents(path("mtab")), old_);
}

TEST_F(FailingWriteTest, EarlierFlushedLinesStay) {
  MountTableStream stream = mount_table_open(path("mtab"), "a+");
  ASSERT_TRUE(stream.file);
  ASSERT_EQ(mount_table_append(stream, entry("kept", "n", "t", "o")), TableUpdate::done);
  ASSERT_EQ(mount_table_flush(stream), TableUpdate::done);
  // The file now holds 14 + 15 = 29 bytes and the limit is 34, so 5 bytes of the next line fit.
  // Undoing it must go back to 29, the end of the last successful flush, and not to the length at
  // opening.
  limit_file_size(old_.size() + 20);
  EXPECT_EQ(mount_table_append(stream, entry("/dev/lost", "/mnt/lost", "ext2", "rw")), TableUpdate::done);
  EXPECT_EQ(mount_table_flush(stream), TableUpdate::not_written);
  mount_table_close(stream);
  EXPECT_EQ(file_contents(path("mtab")), old_ + "kept n t o 0 0\n");
}

// The rewrite's one buffer holds exactly what appending its lines one by one
// wrote: escapes as they were, a torn last line ended only where a line
// follows it.
class TableTextTest : public MountTableFileTest,
                      public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(TableTextTest, WritesWhatLineByLineAppendsWrote) {
  // The views point into the test parameter, which outlives the test body, so no copy is needed.
  std::vector<std::string_view> lines(GetParam().begin(), GetParam().end());
  MountTableStream by_line = mount_table_open(path("by-line"), "w");
  ASSERT_TRUE(by_line.file);
  for (std::string_view line : lines)
    ASSERT_EQ(mount_table_append_text(by_line, line), TableUpdate::done);
  ASSERT_EQ(mount_table_flush(by_line), TableUpdate::done);
  mount_table_close(by_line);

  MountTableStream at_once = mount_table_open(path("at-once"), "w");
  ASSERT_TRUE(at_once.file);
  // The joined text is passed on in one append; its inner newlines are not looked at, and a torn
  // end stays torn as it does line by line.
  ASSERT_EQ(mount_table_append_text(at_once, table_text(lines)), TableUpdate::done);
  mount_table_close(at_once);
  EXPECT_EQ(file_contents(path("at-once")), file_contents(path("by-line")));
}

std::vector<std::string> many_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i)
    lines.push_back(*format_table_line(
        entry("none", "/mnt/with space/and\ttab\\" + std::to_string(i), "tmpfs", "rw")));
  lines.push_back("none /mnt/torn tmp");
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, TableTextTest,
    testing::Values(std::vector<std::string>{},
                    std::vector<std::string>{"# comment\n", "a\\040b n t o 0 0\n", "x\0y\n"s},
                    std::vector<std::string>{"a n t o 0 0\n", "torn"},
                    std::vector<std::string>{"torn", *format_table_line(entry("#s", "n", "t", "o"))},
                    many_lines()));

TEST_F(MountTableFileTest, ABatchOfAppendsAfterAReadStillEndsTheFile) {
  {
    // The inner block closes this stream, so its bytes are in the file before the table is opened.
    std::ofstream out(path("mtab"), std::ios::binary);
    out << "old n t o 0 0\ntorn";
  }
  MountTableStream stream = mount_table_open(path("mtab"), "a+");
  ASSERT_TRUE(stream.file);
  // Reading moves the position in the file and fills the buffer, yet the appends must still find
  // that the file ends in a torn line and write at its end.
  ASSERT_TRUE(mount_table_read(stream));
  // The whole batch is appended without a flush between lines, so the torn line must be ended once
  // only, before the first.
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(mount_table_append(stream, entry("s", "/n" + std::to_string(i), "t", "o")),
              TableUpdate::done);
  ASSERT_EQ(mount_table_flush(stream), TableUpdate::done);
  // The flush must leave the stream knowing that the file ends in a newline, so this line follows
  // without an empty one before it.
  ASSERT_EQ(mount_table_append(stream, entry("last", "/n", "t", "o")), TableUpdate::done);
  mount_table_close(stream);
  std::string expected = "old n t o 0 0\ntorn\n";
  for (int i = 0; i < 2000; ++i) expected += "s /n" + std::to_string(i) + " t o 0 0\n";
  expected += "last /n t o 0 0\n";
  EXPECT_EQ(file_contents(path("mtab")), expected);
}

}  // namespace
}  // namespace tarnwick
