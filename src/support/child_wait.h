// SPDX-License-Identifier: MIT
// Waiting for a child process the command started.
#pragma once

#include <sys/types.h>

namespace tarnwick {

// Waits for the child `pid` to end, through any signal that interrupts the
// wait: true with its wait status in `wait_status`; false, errno set, when
// it cannot be waited for.
bool wait_for_child(pid_t pid, int& wait_status);

// The status a child's end gives the command: its exit status, or
// EXIT_SYSERR when it was ended by a signal or could not be waited for (an
// outcome that is not known must not pass for a success; `perror` is then
// called with "waitpid").
int child_status(pid_t pid);

}  // namespace tarnwick
