// SPDX-License-Identifier: MIT
// Per-mount flags on a bind. The kernel ignores every flag but MS_REC on
// the bind call itself, so a bind asked to be read-only, nosuid and the like
// is made in two calls: the bind, then a remount of the new mount with
// MS_REMOUNT|MS_BIND and those flags.
#pragma once

#include <optional>
#include <string>

#include "driver/settings.h"
#include "support/mount_call.h"

namespace tarnwick {

// The flags a bind remount can set on the new mount alone: ro, nosuid,
// nodev, noexec, nosymfollow and the access-time flags.
MountFlags bind_mount_flags(MountFlags flags);

// True when a new bind with these flags needs the second call (--bind,
// --rbind or "bind"; not a remount or a move).
bool bind_needs_remount(MountFlags flags);

// The restrictions the mount at `target` has now (ro, nosuid, nodev,
// noexec, nosymfollow) as MS_* bits; absent when the kernel will not say
// (the second call is then not to be made: it would drop them). A new
// bind has those of its source, and the second call must keep them: a
// remount sets exactly the flags it is given, so a bind of a nosuid mount
// asked to be read-only would otherwise come out set-user-ID capable.
std::optional<MountFlags> bind_inherited_flags(const std::string& target);

// The second call onto `target` (a path the kernel resolves to the new
// mount's root), with the asked-for flags and the `inherited` ones. MS_REC
// is left out: on a remount it would ask for every mount below as well, and
// the flags are for the new top mount alone.
MountCall bind_remount_call(const std::string& target, MountFlags flags, MountFlags inherited);

}  // namespace tarnwick
