// SPDX-License-Identifier: MIT
#include "support/child_wait.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

#include "support/exit_status.h"
#include "support/messages.h"

namespace tarnwick {

// Collects one child with waitpid and turns its wait status into an exit status.
bool wait_for_child(pid_t pid, int& wait_status) {
  pid_t waited;
  do {
    waited = waitpid(pid, &wait_status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == pid;
}

int child_status(pid_t pid) {
  int wait_status = 0;
  if (!wait_for_child(pid, wait_status)) {
    report_system_error("waitpid");
    return EXIT_SYSERR;
  }
  // WEXITSTATUS means something only after a normal exit, so death by signal is sorted out first.
  if (WIFSIGNALED(wait_status)) return EXIT_SYSERR;
  return WEXITSTATUS(wait_status);
}

}  // namespace tarnwick
