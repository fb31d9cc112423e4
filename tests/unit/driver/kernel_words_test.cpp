// SPDX-License-Identifier: MIT
// Which of the kernel's messages reach the user, and how they look.
#include "driver/kernel_words.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using Lines = std::vector<std::string>;

TEST(ChooseKernelLines, ErrorsAndWarningsInOrderWithoutMarkers) {
  EXPECT_EQ(choose_kernel_lines({"i ext4: mounted", "e tmpfs: Unknown parameter 'sise'\n",
                                 "w ext4: journal is old", "unmarked text", "x odd marker"}),
            (Lines{"tmpfs: Unknown parameter 'sise'", "ext4: journal is old"}));
}

TEST(ChooseKernelLines, NothingSaidNothingShown) {
  EXPECT_TRUE(choose_kernel_lines({}).empty());
  EXPECT_TRUE(choose_kernel_lines({"i only information"}).empty());
  // A marker with nothing after it is still a line, empty.
  EXPECT_EQ(choose_kernel_lines({"e "}), (Lines{""}));
  EXPECT_TRUE(choose_kernel_lines({"e", "w"}).empty());
}

TEST(ChooseKernelLines, AtMostEightLinesOfAtMost256Bytes) {
  std::vector<std::string> log;
  for (int i = 0; i < 12; ++i) log.push_back("e line " + std::to_string(i));
  Lines lines = choose_kernel_lines(log);
  ASSERT_EQ(lines.size(), KERNEL_LINE_LIMIT);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 7");

  std::string long_text(300, 'x');
  Lines cut = choose_kernel_lines({"w " + long_text + "\n"});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], std::string(KERNEL_LINE_BYTES, 'x'));
}

TEST(ReportKernelLines, OneIndentedLineEachWithControlBytesEscaped) {
  testing::internal::CaptureStderr();
  report_kernel_lines({"tmpfs: Bad value for 'size'", "label \x1b]0;owned\x07 here"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "       kernel: tmpfs: Bad value for 'size'\n"
            "       kernel: label \\033]0;owned\\007 here\n");
  testing::internal::CaptureStderr();
  report_kernel_lines({});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ReadKernelLines, ReadsTheWholeLogOfADescriptor) {
  // A pipe stands in for the context descriptor: one message per read there
  // too, here all in one read.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string message = "e ext2: Unknown parameter 'x'\n";
  ASSERT_EQ(write(ends[1], message.data(), message.size()), static_cast<ssize_t>(message.size()));
  close(ends[1]);
  errno = EINVAL;
  EXPECT_EQ(read_kernel_lines(ends[0]), (Lines{"ext2: Unknown parameter 'x'"}));
  EXPECT_EQ(errno, EINVAL);
  close(ends[0]);
}

}  // namespace
}  // namespace tarnwick
