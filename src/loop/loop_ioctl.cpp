// SPDX-License-Identifier: MIT
#include "loop/loop_ioctl.h"

#include <sys/ioctl.h>

namespace tarnwick {

// Forwards the call unchanged to ioctl(2), so result and errno reach the caller.
int kernel_loop_ioctl(int fd, unsigned long request, void* argument) {
  return ioctl(fd, request, argument);
}

}  // namespace tarnwick
