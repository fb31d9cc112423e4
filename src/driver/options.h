// Mount option strings: keywords become MountFlags bits, value options set
// the val_* settings, and everything else is kept as the extra options that
// go to the kernel as the mount's data.
#pragma once

#include <optional>
#include <string>

#include "support/settings.h"

namespace tarnwick {

// Value-option settings, reset to absent by every parse.
inline std::optional<std::string> val_loop;        // "loop=": the loop device
inline std::optional<std::string> val_vfs;         // "vfs=": type on top of the loop device
inline std::optional<std::string> val_offset;      // "offset=": offset into the backing file
inline std::optional<std::string> val_encryption;  // "encryption="
inline std::optional<std::string> val_keygen;      // "keygen=": key-generator program
inline std::optional<std::string> val_speed;       // "speed=": CD-ROM speed

// Parses `options` (absent allowed): the flags, with -r, -w and the
// --bind-like kind flags applied, and the extra options (absent when the
// options were absent) with uid=/gid= names turned into numbers.
MountFlags parse_mount_options(const std::optional<std::string>& options,
                               std::optional<std::string>& extra);

// The option string for /etc/mtab or a helper program: "ro"/"rw", the
// keywords of `flags`, the recorded value options, the extra options and
// ",user=<name>".
std::string rebuild_option_string(MountFlags flags, const std::optional<std::string>& extra,
                                  const std::optional<std::string>& user_name);

// Replaces the first "uid=useruid" and "gid=usergid" with the caller's real
// uid and gid.
std::optional<std::string> substitute_user_ids(const std::optional<std::string>& options);

// 1 when the first "noauto" in `options` is a whole option, else 0.
int has_noauto(const std::optional<std::string>& options);

}  // namespace tarnwick
