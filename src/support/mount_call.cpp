// SPDX-License-Identifier: MIT
#include "support/mount_call.h"

#include <sys/mount.h>

namespace tarnwick {

// Hands back umount2's result with errno as the call left it.
int kernel_unmount(const std::string& target, int flags) { return ::umount2(target.c_str(), flags); }

}  // namespace tarnwick
