// SPDX-License-Identifier: MIT
#include "support/mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>

#include "support/handles.h"

namespace tarnwick {

std::string mount_namespace_file(const std::string& which) {
  bool digits = !which.empty();
  for (char c : which)
    if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
  return digits ? "/proc/" + which + "/ns/mnt" : which;
}

int enter_mount_namespace(const std::string& which) {
  UniqueFd namespace_fd(::open(mount_namespace_file(which).c_str(), O_RDONLY | O_CLOEXEC));
  if (!namespace_fd) return -1;
  // CLONE_NEWNS: a file of any other kind of namespace is refused (EINVAL)
  // rather than joined.
  return ::setns(namespace_fd.get(), CLONE_NEWNS);
}

}  // namespace tarnwick
