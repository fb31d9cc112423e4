// SPDX-License-Identifier: MIT
// The one way into the loop driver. Every routine of this library that
// talks to the driver is handed the call to use: the runs pass
// kernel_loop_ioctl (a member of each run), tests pass their own to play a
// kernel that lacks a status call or refuses a record.
#pragma once

namespace tarnwick {

// ioctl(2) on a loop device or on /dev/loop-control: its result, errno set
// on failure.
using LoopIoctl = int (*)(int fd, unsigned long request, void* argument);

// The kernel's ioctl(2).
int kernel_loop_ioctl(int fd, unsigned long request, void* argument);

}  // namespace tarnwick
