// SPDX-License-Identifier: MIT
#include "support/signal_mask.h"

#include <gtest/gtest.h>

#include <csignal>

namespace tarnwick {
namespace {

// Checks how mask_all_signals changes the process's signal mask, by reading the mask back and by
// raising a signal while it is blocked. The flag is a volatile sig_atomic_t because note_usr1 sets
// it from inside a signal handler.
volatile sig_atomic_t usr1_seen = 0;
void note_usr1(int) { usr1_seen = 1; }

sigset_t current_mask() {
  sigset_t mask;
  // With a null new set the call only reports the mask, whatever the first argument says.
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

TEST(MaskAllSignals, BlocksAllButTrapAndSegv) {
  mask_all_signals(SIG_BLOCK);
  sigset_t mask = current_mask();
  for (int number : {SIGHUP, SIGINT, SIGTERM, SIGALRM, SIGCHLD, SIGUSR1, SIGPIPE})
    EXPECT_EQ(sigismember(&mask, number), 1) << number;
  EXPECT_EQ(sigismember(&mask, SIGTRAP), 0);
  EXPECT_EQ(sigismember(&mask, SIGSEGV), 0);

  mask_all_signals(SIG_UNBLOCK);
  mask = current_mask();
  for (int number : {SIGINT, SIGTERM, SIGUSR1}) EXPECT_EQ(sigismember(&mask, number), 0) << number;
}

TEST(MaskAllSignals, SignalWaitsUntilUnblocked) {
  struct sigaction action {}, previous {};
  action.sa_handler = note_usr1;
  sigaction(SIGUSR1, &action, &previous);
  usr1_seen = 0;

  mask_all_signals(SIG_BLOCK);
  raise(SIGUSR1);
  EXPECT_EQ(usr1_seen, 0);
  // The raised signal must be held as pending, not dropped.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGUSR1), 1);

  mask_all_signals(SIG_UNBLOCK);
  EXPECT_EQ(usr1_seen, 1);
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace tarnwick
