// SPDX-License-Identifier: MIT
// The files of the mount tables and of the mtab lock.
#pragma once

namespace tarnwick {

inline constexpr const char* FSTAB_PATH = "/etc/fstab";
inline constexpr const char* MTAB_PATH = "/etc/mtab";
inline constexpr const char* PROC_MOUNTS_PATH = "/proc/mounts";
// The kernel's table as this process sees it (its own mount namespace).
inline constexpr const char* PROC_SELF_MOUNTS_PATH = "/proc/self/mounts";
inline constexpr const char* MTAB_LOCK_PATH = "/etc/mtab~";
inline constexpr const char* MTAB_TEMP_PATH = "/etc/mtab.tmp";
// Its time of change says when a lock holder last found no per-process file
// of another writer left in /etc (see mtab_lock).
inline constexpr const char* MTAB_SWEPT_PATH = "/etc/.mtab~swept";
// The directory of the files above, flushed to disk after a rename in it.
inline constexpr const char* MTAB_DIRECTORY = "/etc";
// The kernel's table with mount IDs, as this process sees it.
inline constexpr const char* PROC_SELF_MOUNTINFO_PATH = "/proc/self/mountinfo";

// Our own table of what the kernel's does not keep, used where /etc/mtab is
// a symbolic link (tarnwick-mounts(5)): the directory, the table, its lock
// and the file a rewrite is written to before it takes the table's name.
inline constexpr const char* SIDE_TABLE_DIRECTORY = "/run/tarnwick";
inline constexpr const char* SIDE_TABLE_PATH = "/run/tarnwick/mounts";
inline constexpr const char* SIDE_TABLE_LOCK_PATH = "/run/tarnwick/mounts~";
inline constexpr const char* SIDE_TABLE_TEMP_PATH = "/run/tarnwick/mounts.tmp";

}  // namespace tarnwick
