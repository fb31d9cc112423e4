// Mounting by trial through the types of /etc/filesystems and
// /proc/filesystems.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/mount_call.h"

namespace tarnwick {

// 1 when /proc/filesystems lists `type` on a line not marked nodev, 0 when
// it does not, -1 when the list cannot be read.
int kernel_lists_fs_type(std::string_view type);

// Tries the listed types with `kernel_mount`. 0: mounted, `type` and
// call.type hold the name; -1: a listed type was refused with an error other
// than EINVAL, `type` holds "guess" and errno the error; 1: nothing mounted,
// `type` absent.
int try_fs_types(KernelMount kernel_mount, MountCall& call, std::optional<std::string>& type);

}  // namespace tarnwick
