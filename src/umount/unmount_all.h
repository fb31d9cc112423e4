// SPDX-License-Identifier: MIT
// umount -a: every record of the unmount table, last first.
#pragma once

#include <optional>
#include <string>

#include "umount/unmount.h"

namespace tarnwick {

// Unmounts every record in reverse order, except the root's ("/" or
// "root") and those the -t list or the -O list leave out, going on after a
// failure. The exit status: 0 when every unmount went (or nothing was
// selected), EXIT_FAIL when none did, EXIT_SOMEOK when some did; with
// EXIT_FILEIO added when a record could not be removed.
int unmount_all(UnmountRun& run, const std::optional<std::string>& type_list,
                const std::optional<std::string>& test_options);

}  // namespace tarnwick
