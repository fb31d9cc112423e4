// SPDX-License-Identifier: MIT
// Blocking signals around the critical section of a mount: from just before
// the kernel call until /etc/mtab has been updated.
#pragma once

#include <csignal>

namespace tarnwick {

// Applies (SIG_BLOCK) or lifts (SIG_UNBLOCK) a mask of every signal except
// SIGTRAP and SIGSEGV, which must stay deliverable for debuggers and faults.
// The previous mask is not kept.
void mask_all_signals(int how);

// Blocks every signal for its lifetime and then restores the mask it found
// (which may itself block signals: the mount's critical section). For the
// steps of a table change that no handler's exit may cut in two.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace tarnwick
