// The files of the mount tables and of the mtab lock.
#pragma once

namespace tarnwick {

inline constexpr const char* FSTAB_PATH = "/etc/fstab";
inline constexpr const char* MTAB_PATH = "/etc/mtab";
inline constexpr const char* PROC_MOUNTS_PATH = "/proc/mounts";
inline constexpr const char* MTAB_LOCK_PATH = "/etc/mtab~";
inline constexpr const char* MTAB_TEMP_PATH = "/etc/mtab.tmp";
// The directory of the three above, flushed to disk after a rename in it.
inline constexpr const char* MTAB_DIRECTORY = "/etc";

}  // namespace tarnwick
