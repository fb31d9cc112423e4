#include "driver/bind_flags.h"

#include <sys/mount.h>

namespace tarnwick {

namespace {

constexpr MountFlags PER_MOUNT_FLAGS =
    MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME | MS_NODIRATIME;

}  // namespace

MountFlags bind_mount_flags(MountFlags flags) { return flags & PER_MOUNT_FLAGS; }

bool bind_needs_remount(MountFlags flags) {
  return (flags & MS_BIND) != 0 && (flags & (MS_REMOUNT | MS_MOVE)) == 0 &&
         bind_mount_flags(flags) != 0;
}

MountCall bind_remount_call(const std::string& target, MountFlags flags) {
  return MountCall{"none", target, std::nullopt, MS_REMOUNT | MS_BIND | bind_mount_flags(flags),
                   nullptr};
}

}  // namespace tarnwick
