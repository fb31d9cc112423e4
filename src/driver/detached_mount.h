// SPDX-License-Identifier: MIT
// Mounts made detached: the kernel's new mount calls (fsmount or open_tree
// with OPEN_TREE_CLONE, mount_setattr, move_mount) make a mount no one can
// see, shape it (its ID mapping, a subdirectory only, attributes for every
// mount of its tree, flags of a bind) and only then attach it, whole or not
// at all. open_tree and move_mount came with Linux 5.2, mount_setattr and
// idmapped mounts with 5.12.
#pragma once

#include <string>

#include "support/handles.h"
#include "support/mount_call.h"
#include "support/mount_flags.h"

namespace tarnwick {

// One mount_setattr change: MOUNT_ATTR_* bits set and cleared.
struct AttributeChange {
  unsigned set = 0;
  unsigned clear = 0;
  bool empty() const { return set == 0 && clear == 0; }
};

// The change that gives a new bind the per-mount flags of `flags` (ro,
// nosuid, nodev, noexec, nodiratime, nosymfollow set; the access time
// replaced only when an access-time flag is given). Restrictions the bind
// has from its source stay: mount_setattr changes only what it names.
AttributeChange bind_attribute_change(MountFlags flags);

// A detached copy of the mount at `path` (relative to `directory`, or the
// mount `directory` itself when `path` is empty), with every mount below it
// when `recursive`: invalid with errno when refused.
UniqueFd clone_mount_tree(int directory, const char* path, bool recursive);

// mount_setattr of `change` on the mount `tree`, on every mount below it
// too when `recursive`: 0, or -1 with errno.
int change_mount_attributes(int tree, const AttributeChange& change, bool recursive);

// A new bind with per-mount flags (bind_needs_remount), made detached: the
// tree cloned (open_tree, with every mount below for MS_REC), its top
// mount given the flags (mount_setattr) while no one can see it, then
// attached onto the mount point: it never shows with fewer flags than
// asked. 0 attached; -1 with errno and nothing attached. `unavailable` is
// set, with nothing done, when the kernel lacks open_tree or mount_setattr
// (ENOSYS; EPERM from a filter that knows only the older calls): the
// caller then makes the bind in two steps.
int mount_bind_detached(MountCall& call, bool& unavailable);

// The kernel call of a mount with steps (kernel_mount passes every call
// whose `steps` ask for anything here): 0 when the mount is attached with
// every step done; -1 with errno otherwise, and nothing left attached.
// call.refused_step names the option of a step that failed (errno ENOSYS
// when the kernel lacks the call it needs); it stays empty when the mount
// itself was refused, which is then diagnosed as any refused mount.
// Owner, group and mode alone need no new call: where the kernel has none,
// or the type goes through mount(2) only, the mount is made with mount(2)
// and its root changed through a descriptor opened on it afterwards.
int mount_with_steps(MountCall& call);

// The option a kernel without the new calls cannot serve for `steps`, for
// "not supported by this kernel": "X-mount.idmap", "X-mount.subdir" or the
// first "=recursive" word; empty when every step can do without.
std::string step_needing_new_calls(const MountSteps& steps);

// Reports the refused step of `call` on `node`: "mount: %s not supported by
// this kernel" for ENOSYS, a missing X-mount.subdir directory by name, and
// otherwise the step, the node and the system's words, then what the
// kernel said of it.
void report_refused_step(const MountCall& call, const std::string& node, int refusal);

}  // namespace tarnwick
