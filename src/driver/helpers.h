// SPDX-License-Identifier: MIT
// Helper programs /sbin/mount.<type>.
#pragma once

#include <optional>
#include <string>

#include "driver/options.h"
#include "driver/settings.h"
#include "support/helper_program.h"

namespace tarnwick {

// The mount helpers' path without the type.
inline constexpr const char* MOUNT_HELPER_PREFIX = "/sbin/mount.";

// The exit status of the helper program that handled the mount (2 when it
// was killed by a signal or could not be waited for); absent when the
// attempt goes on by itself: helpers disabled (-i), no type, a type of 100
// characters or more or holding a '/', no /sbin/mount.<type> (nor, for a
// type "A.B", /sbin/mount.A), or fork failed. The helper runs with the
// caller's real uid and gid and only descriptors 0, 1 and 2, and gets
// spec, node, "-s", "-n" and "-v" as the settings say, "-o" with the
// options rebuilt from `options`, and "-t <type>" when it is the general
// helper of a type "A.B".
std::optional<int> run_mount_helper(const CommandSettings& settings, HelperPrograms& helpers,
                                    const std::string& spec, const std::string& node,
                                    const std::optional<std::string>& type,
                                    const ParsedOptions& options);

}  // namespace tarnwick
