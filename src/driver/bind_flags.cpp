// SPDX-License-Identifier: MIT
#include "driver/bind_flags.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

namespace tarnwick {

namespace {

constexpr MountFlags PER_MOUNT_FLAGS = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC |
                                       MS_NOATIME | MS_NODIRATIME | MS_RELATIME |
                                       MS_STRICTATIME | MS_NOSYMFOLLOW;

// The kernel's statfs bit for nosymfollow, which the C library does not
// name yet.
constexpr unsigned long STATFS_NOSYMFOLLOW = 0x2000;

struct StatfsBit {
  unsigned long statfs_bit;
  MountFlags mount_flag;
};

// The access-time flags are not among them: a remount that names none
// keeps the mount's own, and one that names some means to replace them.
constexpr StatfsBit inherited_bits[] = {
    {ST_RDONLY, MS_RDONLY}, {ST_NOSUID, MS_NOSUID},  {ST_NODEV, MS_NODEV},
    {ST_NOEXEC, MS_NOEXEC}, {STATFS_NOSYMFOLLOW, MS_NOSYMFOLLOW},
};

}  // namespace

MountFlags bind_mount_flags(MountFlags flags) { return flags & PER_MOUNT_FLAGS; }

bool bind_needs_remount(MountFlags flags) {
  return (flags & MS_BIND) != 0 && (flags & (MS_REMOUNT | MS_MOVE)) == 0 &&
         bind_mount_flags(flags) != 0;
}

std::optional<MountFlags> bind_inherited_flags(const std::string& target) {
  struct statvfs info;
  if (::statvfs(target.c_str(), &info) != 0) return std::nullopt;
  MountFlags inherited = 0;
  for (const StatfsBit& bit : inherited_bits)
    if (info.f_flag & bit.statfs_bit) inherited |= bit.mount_flag;
  return inherited;
}

MountCall bind_remount_call(const std::string& target, MountFlags flags, MountFlags inherited) {
  return MountCall{"none", target, std::nullopt,
                   MS_REMOUNT | MS_BIND | bind_mount_flags(flags) | inherited, nullptr};
}

}  // namespace tarnwick
