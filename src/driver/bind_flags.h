// Per-mount flags on a bind. The kernel ignores every flag but MS_REC on
// the bind call itself, so a bind asked to be read-only, nosuid and the like
// is made in two calls: the bind, then a remount of the new mount with
// MS_REMOUNT|MS_BIND and those flags.
#pragma once

#include <string>

#include "support/settings.h"

namespace tarnwick {

// The flags a bind remount can set on the new mount alone.
MountFlags bind_mount_flags(MountFlags flags);

// True when a new bind with these flags needs the second call.
bool bind_needs_remount(MountFlags flags);

// The second call onto `target` (a path the kernel resolves to the new
// mount's root): 0, or -1 with errno when the kernel refused.
int remount_bind(const std::string& target, MountFlags flags);

// Takes the new mount at `target` away again (lazily, so that nothing that
// found it in the meantime can keep it half-made). 0, or -1 with errno.
int undo_mount(const std::string& target);

}  // namespace tarnwick
