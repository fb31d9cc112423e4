// SPDX-License-Identifier: MIT
// The arguments of one kernel mount call, handed from the mount attempt to
// the kernel and to the type trial.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/mount_flags.h"

namespace tarnwick {

// What a new mount asks of the kernel's new mount calls beyond the mount
// itself: made detached, shaped while no one can see it, then attached.
// Plain values, prepared and checked by the attempt before the call.
struct MountSteps {
  // X-mount.idmap: a user-namespace descriptor whose mapping the mount
  // takes (MOUNT_ATTR_IDMAP), -1 for none.
  int user_namespace = -1;
  // X-mount.subdir: the directory below the file system's root that is
  // attached instead of the root; empty for the root.
  std::string subdir;
  // The "=recursive" words: MOUNT_ATTR_* set and cleared on every mount of
  // the tree; `tree_word` is the first such word as written (for messages),
  // empty when none was given.
  unsigned tree_set = 0;
  unsigned tree_clear = 0;
  std::string tree_word;
  // X-mount.owner, X-mount.group, X-mount.mode: for the new mount's root.
  std::optional<unsigned> owner;
  std::optional<unsigned> group;
  std::optional<unsigned> mode;

  // True when the mount must be made detached (idmap, subdir, tree words).
  bool needs_detached() const {
    return user_namespace >= 0 || !subdir.empty() || !tree_word.empty();
  }
  bool changes_root() const { return owner || group || mode; }
  bool any() const { return needs_detached() || changes_root(); }
};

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
  // The steps beyond the mount itself, none when null.
  const MountSteps* steps = nullptr;
  // Set by a call that made, or would have made, the mount but failed at
  // one of `steps`: the option the refused step serves ("X-mount.idmap",
  // "X-mount.subdir", "ro=recursive", ...), errno telling why; nothing is
  // left attached then. Empty otherwise.
  std::string refused_step{};
  // Set by a call that made the mount detached and attached it whole, the
  // per-mount flags of a bind already on it.
  bool made_detached = false;
};

// The routine that performs the call: 0, or -1 with errno (what mount(2)
// would have set). The command passes the kernel's; tests pass their own.
using KernelMount = std::function<int(MountCall& call)>;

// An unmount of `target` with umount2(2)'s `flags`: 0, or -1 with errno.
// Both commands pass kernel_unmount; tests pass their own.
using KernelUnmount = std::function<int(const std::string& target, int flags)>;
int kernel_unmount(const std::string& target, int flags);

}  // namespace tarnwick
