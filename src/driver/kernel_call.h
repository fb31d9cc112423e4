// SPDX-License-Identifier: MIT
// The kernel call of a mount. Where the kernel has the file-system context
// calls (fsopen, fsconfig, fsmount, move_mount: Linux 5.2 on), a new mount
// whose data is option text goes through them, so that a refusal comes with
// the kernel's own words; every other call, and every call on a kernel
// without them, is made with mount(2). Either way the caller sees the errno
// mount(2) would have given for the same mistake.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/handles.h"
#include "support/mount_call.h"

namespace tarnwick {

// One item of the option text as the context calls take it: a flag ("key")
// or a string ("key=value", the value possibly empty).
struct ContextItem {
  std::string key;
  std::optional<std::string> value;
};

// A new mount as the context calls make it.
struct ContextMount {
  std::vector<ContextItem> items;                  // the option text, item by item
  std::vector<std::string_view> superblock_flags;  // "ro", "sync", "dirsync", "lazytime", "mand"
  unsigned mount_attributes = 0;                   // MOUNT_ATTR_* for fsmount
};

// How `call` is made through the context calls, or absent when only
// mount(2) can make it: no type; a flag other than the superblock flags
// (ro, sync, dirsync, lazytime, mand) and the per-mount ones (nosuid,
// nodev, noexec, noatime, relatime, strictatime, nodiratime, nosymfollow),
// so every remount, bind, move, propagation change, "silent" and
// "iversion"; data that is a binary record (an NFS record for an old
// kernel); a type whose data the kernel reads whole (cifs and smb3 have
// their own separators); a source, key or value longer than the 255 bytes
// fsconfig takes.
std::optional<ContextMount> plan_context_mount(const MountCall& call);

// The MOUNT_ATTR_* bits of the per-mount flags among `flags` (ro, nosuid,
// nodev, noexec, nodiratime, nosymfollow); the access-time flags are not
// among them.
unsigned mount_attributes_of(MountFlags flags);

// The command's kernel call (MountRun::kernel_mount): 0 mounted, or -1 with
// errno set as mount(2) would have set it; after a refusal by the context
// calls, call.kernel_messages holds what the kernel said (see
// kernel_words.h). Goes through mount(2) when plan_context_mount says so,
// when fsopen is missing (ENOSYS) or refused (EPERM), and when the mount
// point is already the root of a mount (only mount(2) refuses the same
// file system twice on one mount point). A call whose `steps` ask for
// anything goes to mount_with_steps (driver/detached_mount.h) instead.
int kernel_mount(MountCall& call);

// The new mount of `call` as `plan` says, made with fsopen, fsconfig and
// fsmount and left detached; invalid with errno when refused (what the
// kernel said then in call.kernel_messages). `unavailable` comes back true,
// with nothing made, when the kernel lacks the calls (ENOSYS) or a filter
// refuses fsopen (EPERM): mount(2) is then the way.
UniqueFd make_detached_mount(MountCall& call, const ContextMount& plan, bool& unavailable);

// The mount point of `call` as a descriptor: call.node_fd when the caller
// pinned one, else `node` opened with O_PATH into `opened` (following
// links, as mount(2) looks it up). -1 with errno when it cannot be opened.
int mount_point_descriptor(const MountCall& call, UniqueFd& opened);

// Attaches the detached mount `tree` onto the mount point `target` (a
// descriptor) with move_mount: 0, or -1 with errno as mount(2) would have
// set it.
int attach_tree(int tree, int target);

// mount(2) with the MS_MGC_VAL magic in the upper half when that is empty:
// 0, or -1 with errno.
int mount_syscall(MountCall& call);

}  // namespace tarnwick
