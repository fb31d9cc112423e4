// SPDX-License-Identifier: MIT
// The arguments of one kernel mount call, handed from the mount attempt to
// the kernel and to the type trial.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/settings.h"

namespace tarnwick {

struct MountCall {
  std::string spec;                 // device, file, host:dir or "none"
  std::string node;                 // mount point
  std::optional<std::string> type;  // absent for a remount without type
  MountFlags flags = 0;             // program-only bits already removed
  const void* data = nullptr;       // extra options text or a kernel NFS record
  // The mount point as a descriptor pinned by the caller, -1 when none is;
  // `node` then names the same object through /proc/self/fd.
  int node_fd = -1;
  // `data` is a binary record (the NFS records of old kernels), which only
  // mount(2) takes; otherwise it is option text or absent.
  bool binary_data = false;
  // Set by a refused call when the kernel refused one of the items (the
  // source or an option) before it tried to make the file system.
  bool option_refused = false;
  // Filled by each call: the kernel's own error and warning lines about a
  // failed call, oldest first, without their markers; empty when the kernel
  // said nothing or the call succeeded.
  std::vector<std::string> kernel_messages{};
};

// The routine that performs the call: 0, or -1 with errno (what mount(2)
// would have set). The command passes the kernel's; tests pass their own.
using KernelMount = std::function<int(MountCall& call)>;

// An unmount of `target` with umount2(2)'s `flags`: 0, or -1 with errno.
// Both commands pass kernel_unmount; tests pass their own.
using KernelUnmount = std::function<int(const std::string& target, int flags)>;
int kernel_unmount(const std::string& target, int flags);

}  // namespace tarnwick
