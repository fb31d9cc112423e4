// SPDX-License-Identifier: MIT
#include "support/start_up.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/environment.h"

namespace tarnwick {

namespace {

// Opening /dev/null until a descriptor above 2 comes back fills any of 0, 1
// and 2 that the caller left closed, so that no file this program opens
// later can be taken for standard output or error.
void make_standard_descriptors_valid() {
  while (true) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > 2) {
      close(fd);
      return;
    }
  }
}

}  // namespace

void start_command() {
  clean_environment();
  umask(033);
  make_standard_descriptors_valid();
}

}  // namespace tarnwick
