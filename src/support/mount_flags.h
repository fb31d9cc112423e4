// SPDX-License-Identifier: MIT
// The mount flag word: the kernel's MS_* bits and the program's own.
#pragma once

#include <cstdint>

namespace tarnwick {

// 32-bit flag word of one mount: the kernel's MS_* bits plus the
// program-only bits below, which never reach the kernel.
using MountFlags = std::uint32_t;

inline constexpr MountFlags OPT_NOAUTO = 0x80000000;
inline constexpr MountFlags OPT_USERS = 0x40000000;
inline constexpr MountFlags OPT_USER = 0x20000000;
inline constexpr MountFlags OPT_OWNER = 0x10000000;
inline constexpr MountFlags OPT_NETDEV = 0x20000;
inline constexpr MountFlags OPT_LOOP = 0x10000;

}  // namespace tarnwick
