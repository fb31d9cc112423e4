// SPDX-License-Identifier: MIT
// Blocking signals around the critical section of a mount: from just before
// the kernel call until /etc/mtab has been updated.
#pragma once

namespace tarnwick {

// Applies (SIG_BLOCK) or lifts (SIG_UNBLOCK) a mask of every signal except
// SIGTRAP and SIGSEGV, which must stay deliverable for debuggers and faults.
// The previous mask is not kept.
void mask_all_signals(int how);

}  // namespace tarnwick
