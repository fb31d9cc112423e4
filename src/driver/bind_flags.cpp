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

int remount_bind(const std::string& target, MountFlags flags) {
  // MS_REC is left out: on a remount it would ask for every mount below
  // as well, and the flags are for the new top mount alone.
  return ::mount("none", target.c_str(), nullptr, MS_REMOUNT | MS_BIND | bind_mount_flags(flags),
                 nullptr);
}

int undo_mount(const std::string& target) { return ::umount2(target.c_str(), MNT_DETACH); }

}  // namespace tarnwick
