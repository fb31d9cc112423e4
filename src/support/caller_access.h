// SPDX-License-Identifier: MIT
// Opening files the way the caller, not root, would: the command runs
// set-user-ID root, and a path an ordinary user names (or can change) must
// not reach anything the user could not reach without it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "support/handles.h"

namespace tarnwick {

// While it lives, file-system permission checks use the real user and group
// IDs (setfsuid/setfsgid); the effective IDs stay root for everything else.
// For root itself it changes nothing. Not for use across a fork.
class CallerFsIdentity {
 public:
  CallerFsIdentity();
  ~CallerFsIdentity();
  CallerFsIdentity(const CallerFsIdentity&) = delete;
  CallerFsIdentity& operator=(const CallerFsIdentity&) = delete;
};

// Opens `path` with `flags` (O_CLOEXEC is added) without following a
// symbolic link anywhere on the way, the last component included:
// openat2 with RESOLVE_NO_SYMLINKS, or where the kernel lacks it a walk
// component by component with O_NOFOLLOW. `dir` is where a relative path
// starts (AT_FDCWD: the working directory). An invalid holder with errno set
// on failure (ELOOP for a link met on the way).
UniqueFd open_without_symlinks(const std::string& path, int flags, int dir = -100);

// The same walk done only component by component; the fallback of
// open_without_symlinks, exposed so that tests can exercise it on a kernel
// that has openat2.
UniqueFd open_without_symlinks_by_walk(const std::string& path, int flags, int dir = -100);

// A path's last component and the directory that holds it.
struct PathInDirectory {
  UniqueFd directory;  // opened with O_PATH
  std::string name;    // the last component, never empty
};

// Opens the directory holding the last component of `path` (lexically:
// "/a/b/" gives "/a" and "b", "c" gives "." and "c") without following a
// symbolic link anywhere on the way, as open_without_symlinks does, with
// the process's present file-system identity (a CallerFsIdentity in scope
// makes it the caller's). Absent, errno set, when it cannot be opened so;
// for "/" (EINVAL), which has no name in a parent.
std::optional<PathInDirectory> open_parent_without_symlinks(const std::string& path);

// What `path` is (fstat of what open_without_symlinks opens with O_PATH,
// with the process's present file-system identity): absent, errno set, when
// it cannot be reached so.
std::optional<struct stat> look_without_symlinks(const std::string& path);

// The login name of the real user ID, or absent when the password database
// has none.
std::optional<std::string> caller_user_name();

// The name under which the kernel reaches the object `fd` is open on:
// "/proc/self/fd/<fd>".
std::string descriptor_path(int fd);

}  // namespace tarnwick
