// SPDX-License-Identifier: MIT
// Binding a file in one call (LOOP_CONFIGURE, Linux 5.8 on), and the checks
// a size limit must pass before anything is bound.
#pragma once

#include <cstdint>
#include <string>

#include "loop/loop_ioctl.h"
#include "loop/loop_result.h"
#include "loop/loop_status.h"

namespace tarnwick {

// Binds `file_fd` to `device_fd` with the offset, size limit, flags and file
// name of `status`, all in one call. done; failed with errno (nothing said),
// nothing bound. EINVAL or ENOTTY: the kernel has no such call (see
// configure_unknown).
LoopResult configure_loop(LoopIoctl loop_ioctl, int device_fd, int file_fd,
                          const LoopStatus64& status);

// True when `error`, LOOP_CONFIGURE's errno, is how kernels without the call
// refuse it (ENOTTY; EINVAL from loop drivers before 5.8): the binding then
// goes through LOOP_SET_FD and LOOP_SET_STATUS64.
bool configure_unknown(int error);

// True when a size limit of `size_limit` bytes (0: none) from byte `offset`
// lies within the backing file `file_fd` and is a whole number of 512-byte
// sectors; otherwise false after saying which rule `file` breaks.
bool check_size_limit(int file_fd, const std::string& file, std::uint64_t offset,
                      std::uint64_t size_limit);

}  // namespace tarnwick
