// SPDX-License-Identifier: MIT
#include "support/signal_mask.h"

#include <csignal>

namespace tarnwick {

void mask_all_signals(int how) {
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGTRAP);
  sigdelset(&all, SIGSEGV);
  sigprocmask(how, &all, nullptr);
}

SignalsBlocked::SignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &previous_);
}

// Sets the saved mask instead of unblocking, so signals already blocked at construction stay
// blocked and an enclosing critical section is not ended early.
SignalsBlocked::~SignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace tarnwick
