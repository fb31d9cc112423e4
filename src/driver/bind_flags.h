// Per-mount flags on a bind. The kernel ignores every flag but MS_REC on
// the bind call itself, so a bind asked to be read-only, nosuid and the like
// is made in two calls: the bind, then a remount of the new mount with
// MS_REMOUNT|MS_BIND and those flags.
#pragma once

#include <string>

#include "support/mount_call.h"
#include "support/settings.h"

namespace tarnwick {

// The flags a bind remount can set on the new mount alone.
MountFlags bind_mount_flags(MountFlags flags);

// True when a new bind with these flags needs the second call.
bool bind_needs_remount(MountFlags flags);

// The second call onto `target` (a path the kernel resolves to the new
// mount's root). MS_REC is left out: on a remount it would ask for every
// mount below as well, and the flags are for the new top mount alone.
MountCall bind_remount_call(const std::string& target, MountFlags flags);

}  // namespace tarnwick
