// SPDX-License-Identifier: MIT
#include "support/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>


namespace tarnwick {
namespace {

// Checks the text helpers on option strings, escaping, number parsing and word matching by
// comparing results with literal expectations. put_printable is instead compared with printable
// over generated columns, so the printable tests with fixed texts are what anchor both.
// ByteCountCase serves both number parsers, where an empty optional means that the text is
// refused.
TEST(OptionValue, TheLastItemOfTheName) {
  EXPECT_EQ(option_value("rw,user=tester", "user"), "tester");
  EXPECT_EQ(option_value("user=a,rw,user=b", "user"), "b");
  EXPECT_EQ(option_value("rw,loop=/dev/loop3,offset=0", "loop"), "/dev/loop3");
  // A name without an equals sign has no value, while "user=" further down has one that is empty.
  EXPECT_EQ(option_value("rw,user", "user"), std::nullopt);
  // The name must match the whole item up to the equals sign: neither "users" nor "xuser" is
  // "user".
  EXPECT_EQ(option_value("rw,users=x,xuser=y", "user"), std::nullopt);
  EXPECT_EQ(option_value("user=", "user"), "");
  EXPECT_EQ(option_value("", "user"), std::nullopt);
}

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

TEST(Printable, EscapesControlBytesOnly) {
  EXPECT_EQ(printable("plain text, ünïcode"), "plain text, ünïcode");
  // Each control byte becomes a backslash and three octal digits: 0x1b is 27, written 033, and
  // 0x7f is 127, written 177.
  EXPECT_EQ(printable("a\tb\nc\x1b[31md\x7f"), "a\\011b\\012c\\033[31md\\177");
  // The length is given because a plain literal would end at the NUL byte; the eight bytes are
  // "nul", the NUL and "here".
  EXPECT_EQ(printable(std::string("nul\0here", 8)), "nul\\000here");
  EXPECT_EQ(printable(""), "");
}

// The copy sixteen bytes a step gives what printable gives, for control
// bytes (and bytes above 0x7f, which are none) at every place of columns of
// every length up to a few steps, with the text readable to its end only or
// further; and it writes nothing past fifteen bytes after the longest form.
TEST(Text, PutPrintableInStepsEscapesAsPrintable) {
  // The bytes sit on both sides of the limits: 0x1f is the last control byte before the blank, and
  // 0x7f is escaped while 0x80 is not. The NUL needs the counted constructor, since a literal
  // would give an empty string.
  const std::string bytes[] = {"a", "\x1f", "\x7f", "\x80", "\xff", " ", std::string(1, '\0'), "~", "\n"};
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t place = 0; place <= length; ++place) {
      for (const std::string& odd : bytes) {
        std::string text(length, 'x');
        // When place equals length nothing is replaced, which leaves a column of ordinary bytes
        // only.
        if (place < length) text.replace(place, 1, odd);
        std::string table = text + std::string(64, 'y');
        for (bool readable_beyond : {false, true}) {
          std::string_view column(table.data(), text.size());
          const char* readable = table.data() + (readable_beyond ? table.size() : text.size());
          // One byte can grow to four, and fifteen more may be overwritten; the last sixteen are a
          // guard. For length 40 that is 160 + 15 + 16 = 191 bytes, of which the guard must still
          // be all '#'.
          std::string out(4 * text.size() + 15 + 16, '#');
          char* end = put_printable(out.data(), column, readable);
          ASSERT_EQ(std::string(out.data(), end), printable(text)) << length << " " << place;
          EXPECT_EQ(out.substr(4 * text.size() + 15), std::string(16, '#'));
        }
      }
    }
  }
}

struct ByteCountCase {
  const char* text;
  std::optional<std::uint64_t> value;
};

class ByteCount : public testing::TestWithParam<ByteCountCase> {};

// Three spellings of 1048576 show the prefixes: none for decimal, 0x for hexadecimal, a leading 0
// for octal (4 times 8 to the 6th). "08" is refused because 8 is no octal digit, and
// 18446744073709551616 is one more than 64 bits hold.
INSTANTIATE_TEST_SUITE_P(
    Forms, ByteCount,
    testing::Values(ByteCountCase{"1048576", 1048576}, ByteCountCase{"0x100000", 1048576},
                    ByteCountCase{"04000000", 1048576}, ByteCountCase{"0", 0},
                    ByteCountCase{"18446744073709551615", UINT64_MAX},
                    ByteCountCase{"18446744073709551616", std::nullopt},
                    ByteCountCase{"", std::nullopt}, ByteCountCase{"1m", std::nullopt},
                    ByteCountCase{" 512", std::nullopt}, ByteCountCase{"-512", std::nullopt},
                    ByteCountCase{"+512", std::nullopt}, ByteCountCase{"0x", std::nullopt},
                    ByteCountCase{"08", std::nullopt}));

TEST_P(ByteCount, ReadsOnlyWholeNumbers) {
  EXPECT_EQ(parse_byte_count(GetParam().text), GetParam().value) << GetParam().text;
}

TEST(DecimalNumber, DigitsAloneUpTo64Bits) {
  // Unlike parse_byte_count, a leading zero does not mean octal here: "007" is read as decimal,
  // and "0x10" is refused.
  const ByteCountCase cases[] = {
      {"0", 0},           {"007", 7},           {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},   {"", std::nullopt},
      {"0x10", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt},
      {" 1", std::nullopt},   {"1 ", std::nullopt},
  };
  for (const ByteCountCase& c : cases) EXPECT_EQ(parse_decimal_number(c.text), c.value) << c.text;
}


TEST(EditDistance, CountsSwapsOfNeighboursAsOne) {
  struct Row {
    std::string_view a, b;
    std::size_t distance;
  };
  // "realtime" becomes "relatime" by one swap of neighbours. The pair "ca" and "abc" fixes the
  // variant: a swapped pair may not be edited again, so going through "ac" to "abc" in two steps
  // does not count and the distance is 3.
  for (const Row& row : std::initializer_list<Row>{{"", "", 0},
                                                   {"relatime", "relatime", 0},
                                                   {"relatim", "relatime", 1},
                                                   {"realtime", "relatime", 1},
                                                   {"nosiud", "nosuid", 1},
                                                   {"noexex", "noexec", 1},
                                                   {"", "abc", 3},
                                                   {"noload", "noauto", 4},
                                                   {"ca", "abc", 3}})
    EXPECT_EQ(edit_distance(row.a, row.b), row.distance) << row.a << " / " << row.b;
}

TEST(NearestWord, OnlyOneSlipAwayAndUnambiguous) {
  const std::vector<std::string_view> words = {"relatime", "noatime", "sync", "async", "suid",
                                               "nosuid", "offset="};
  EXPECT_EQ(nearest_word("relatim", words), "relatime");
  EXPECT_EQ(nearest_word("ofset=", words), "offset=");
  EXPECT_EQ(nearest_word("nosiud", words), "nosuid");
  // A word of the list itself, a short word, or a slip from two words.
  EXPECT_EQ(nearest_word("relatime", words), std::nullopt);
  // "sid" is one letter short of "suid", yet gets no suggestion because it is so short.
  EXPECT_EQ(nearest_word("sid", words), std::nullopt);
  // Dropping an "s" gives "sync" and changing the first one gives "async", so neither is
  // suggested.
  EXPECT_EQ(nearest_word("ssync", words), std::nullopt);
  // Further away than one slip.
  EXPECT_EQ(nearest_word("noload", words), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
