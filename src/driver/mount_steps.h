// SPDX-License-Identifier: MIT
// The options of a mount that the kernel's new mount calls serve
// (X-mount.idmap, X-mount.subdir, X-mount.owner, X-mount.group,
// X-mount.mode and the "=recursive" words), checked and made ready before
// anything is mounted.
#pragma once

#include <optional>

#include "driver/options.h"
#include "driver/outcome.h"
#include "support/handles.h"
#include "support/mount_call.h"
#include "driver/settings.h"

namespace tarnwick {

// The steps of one attempt and the user namespace they hold open until
// the attempt ends.
struct PreparedSteps {
  MountSteps steps;
  UniqueFd user_namespace;
};

// An owner "USER|UID" as a user ID: a decimal number, else a name the
// password database knows (`group`: a group and the group database).
// Absent when it is neither.
std::optional<unsigned> owner_id(const std::string& text, bool group);

// The mode of X-mount.mode: octal, at most 07777; absent otherwise.
std::optional<unsigned> root_mode(const std::string& text);

// Checks and prepares the steps `options` ask for into `prepared`. Absent
// when the mount may go on; otherwise the reported failure: EXIT_USAGE for
// a caller who is not root ("mount: only root can use %s", the first such
// option), an owner or group that names no one, a bad mode, a malformed
// ID map; EXIT_FAIL when the user namespace cannot be opened or made.
// Under -f nothing is opened or made.
std::optional<MountOutcome> prepare_mount_steps(const CommandSettings& settings,
                                                const ParsedOptions& options,
                                                PreparedSteps& prepared);

}  // namespace tarnwick
