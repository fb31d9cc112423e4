// SPDX-License-Identifier: MIT
// The bare kernel calls of a new mount, as build/mount makes them: the
// file-system context calls where the kernel has them, mount(2) where fsopen
// answers ENOSYS. For the floors of the benchmarks.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

// 0, or -1 with errno.
inline int floor_mount(const char* source, const char* target, const char* type) {
  int context = fsopen(type, FSOPEN_CLOEXEC);
  if (context < 0) {
    // The same flag word the command hands mount(2) for a plain mount.
    return errno == ENOSYS ? mount(source, target, type, 0xC0ED0000, nullptr) : -1;
  }
  int result = -1;
  if (fsconfig(context, FSCONFIG_SET_STRING, "source", source, 0) == 0 &&
      fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
    int mounted = fsmount(context, FSMOUNT_CLOEXEC, 0);
    if (mounted >= 0) {
      result = move_mount(mounted, "", AT_FDCWD, target,
                          MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_SYMLINKS);
      close(mounted);
    }
  }
  int saved = errno;
  close(context);
  errno = saved;
  return result;
}
