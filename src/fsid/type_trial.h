// SPDX-License-Identifier: MIT
// Mounting by trial through the types of /etc/filesystems and
// /proc/filesystems.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/mount_call.h"

namespace tarnwick {

inline constexpr const char* ETC_FILESYSTEMS = "/etc/filesystems";
inline constexpr const char* PROC_FILESYSTEMS = "/proc/filesystems";

// The type name a list line yields: absent for a line marked "nodev" (the
// word at the very start) and for a blank line; otherwise the first run of
// characters after leading white space, ended by a blank or the newline.
std::optional<std::string> fs_list_line_name(std::string_view line);

// The next name of an open list stream, read in lines of at most 99
// characters, or absent at the end of the stream.
std::optional<std::string> next_fs_list_name(std::FILE* stream);

// 1 when /proc/filesystems lists `type` on a line not marked nodev, 0 when
// it does not, -1 when the list cannot be read.
int kernel_lists_fs_type(std::string_view type);

// The same over another list file (for tests).
int fs_list_holds(const char* list_path, std::string_view type);

// Tries the listed types with `kernel_mount`, in the order of
// /etc/filesystems and, after a "*" line there, /proc/filesystems; names the
// probe knows and names tried already are passed over. 0: mounted, `type`
// and call.type hold the name; -1: a type the kernel lists was refused with
// an error other than EINVAL, `type` holds "guess" and errno the error; 1:
// nothing mounted, `type` absent. Announces each try with `verbose`.
int try_fs_types(const KernelMount& kernel_mount, MountCall& call,
                 std::optional<std::string>& type, int verbose);

// The same over other list files, the kernel's list being `kernel_list`
// (for tests).
int try_fs_type_lists(const KernelMount& kernel_mount, MountCall& call,
                      std::optional<std::string>& type, std::span<const char* const> list_paths,
                      const char* kernel_list, int verbose);

}  // namespace tarnwick
