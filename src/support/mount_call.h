// The arguments of one kernel mount call, handed from the mount attempt to
// the kernel and to the type trial.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "support/settings.h"

namespace tarnwick {

struct MountCall {
  std::string spec;                 // device, file, host:dir or "none"
  std::string node;                 // mount point
  std::optional<std::string> type;  // absent for a remount without type
  MountFlags flags = 0;             // program-only bits already removed
  const void* data = nullptr;       // extra options text or a kernel NFS record
};

// The routine that performs the call: 0, or -1 with errno (mount(2)'s
// result). The command passes the kernel's; tests pass their own.
using KernelMount = std::function<int(MountCall& call)>;

}  // namespace tarnwick
