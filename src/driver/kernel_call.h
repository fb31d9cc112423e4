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

// The command's kernel call (MountRun::kernel_mount): 0 mounted, or -1 with
// errno set as mount(2) would have set it; after a refusal by the context
// calls, call.kernel_messages holds what the kernel said (see
// kernel_words.h). Goes through mount(2) when plan_context_mount says so,
// when fsopen is missing (ENOSYS) or refused (EPERM), and when the mount
// point is already the root of a mount (only mount(2) refuses the same
// file system twice on one mount point).
int kernel_mount(MountCall& call);

// mount(2) with the MS_MGC_VAL magic in the upper half when that is empty:
// 0, or -1 with errno.
int mount_syscall(MountCall& call);

}  // namespace tarnwick
