// SPDX-License-Identifier: MIT
#include "support/messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <new>

#include "support/exit_status.h"

namespace tarnwick {
namespace {

// Checks error reporting and program exit by the exact bytes on standard error and by the exit
// status. The first test captures the stream in process; the death tests exit in a child process,
// so the cleanup and new-handler they install there do not reach the tests that follow.
TEST(Error, AddsExactlyOneNewline) {
  testing::internal::CaptureStderr();
  error("mount: %s is %d", "x", 7);
  error("line\n");
  error("%s", "");
  // A message's own newline is kept: "line\n" gives two newlines and the empty message one more.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mount: x is 7\nline\n\n\n");
}

void announce_cleanup() { std::fputs("[cleanup ran]", stderr); }

TEST(ExitWithMessageDeathTest, WritesMessageThenCleansUpThenExits) {
  EXPECT_EXIT(
      {
        set_exit_cleanup(announce_cleanup);
        exit_with_message(EXIT_FILEIO, "mount: %s failed", "thing");
      },
      testing::ExitedWithCode(EXIT_FILEIO), "^mount: thing failed\n\\[cleanup ran\\]$");
}

TEST(MemoryExhaustionDeathTest, EndsWithSystemErrorStatus) {
  // The handler is what a failed allocation calls; calling it directly needs
  // no real exhaustion.
  EXPECT_EXIT(
      {
        set_exit_cleanup(nullptr);
        install_memory_exhaustion_handler();
        std::get_new_handler()();
      },
      testing::ExitedWithCode(EXIT_SYSERR), "^not enough memory\n$");
}

}  // namespace
}  // namespace tarnwick
