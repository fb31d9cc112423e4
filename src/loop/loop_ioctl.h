// SPDX-License-Identifier: MIT
// The one way into the loop driver. Tests replace it to play a kernel that
// lacks a status call or refuses a record; the command never does.
#pragma once

namespace tarnwick {

// ioctl(2) on a loop device or on /dev/loop-control: its result, errno set
// on failure.
using LoopIoctl = int (*)(int fd, unsigned long request, void* argument);

// The kernel's ioctl(2).
int kernel_loop_ioctl(int fd, unsigned long request, void* argument);

extern LoopIoctl loop_ioctl;

}  // namespace tarnwick
