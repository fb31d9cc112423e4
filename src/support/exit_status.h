// SPDX-License-Identifier: MIT
// Exit statuses of the command. Each is a single bit so that the statuses of
// several mounts (mount-all) combine by bitwise OR.
#pragma once

namespace tarnwick {

inline constexpr int EXIT_USAGE = 1;     // usage errors, refused options, failed lookups
inline constexpr int EXIT_SYSERR = 2;    // out of memory, no free loop device, child killed
inline constexpr int EXIT_SOFTWARE = 4;  // internal error
inline constexpr int EXIT_USER = 8;      // ended by a signal while the lock handlers are armed
inline constexpr int EXIT_FILEIO = 16;   // the mtab lock or writing /etc/mtab failed
inline constexpr int EXIT_FAIL = 32;     // a mount failed
inline constexpr int EXIT_SOMEOK = 64;   // some mount succeeded

}  // namespace tarnwick
