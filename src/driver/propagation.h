// SPDX-License-Identifier: MIT
// Mount propagation: whether mounts made under a mount are seen in its
// peers, its slaves or nowhere else. Asked for by the --make-* options, and
// by the option words "shared", "slave", "private", "unbindable" (and their
// r- forms) right after the mount they belong to.
//
// The propagation bits are kept out of the MountFlags word: MS_UNBINDABLE
// is OPT_NETDEV's bit there, and the others sit where program-only bits
// could go. A change travels as its own list and its own kernel call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/outcome.h"
#include "driver/settings.h"
#include "support/mount_call.h"

namespace tarnwick {

// The mount(2) flags of one propagation change: one of MS_SHARED, MS_SLAVE,
// MS_PRIVATE or MS_UNBINDABLE, with MS_REC for the whole subtree.
using PropagationChange = std::uint32_t;

// The change an option word names ("shared", "rslave", ...), or absent when
// the word is not one of the eight.
std::optional<PropagationChange> propagation_word(std::string_view word);

// The eight words.
std::vector<std::string_view> propagation_word_names();

// The call that makes the change on `node`: source "none", no type, no data.
MountCall propagation_call(const std::string& node, PropagationChange change);

// Makes each change in order on the mount at `node`: 0 when all were made,
// else the errno of the first the kernel refused (the rest are not tried).
int apply_propagation(const KernelMount& kernel_mount, const std::string& node,
                      const std::vector<PropagationChange>& changes);

// Says why a change on `node` was refused: "is not a mount point" for
// EINVAL, the system's text otherwise.
void report_propagation_refusal(const std::string& node, int refusal);

// The --make-* options on their own: the changes on the mount at the
// canonical form of `operand`. mounted(false) once made (or, with -f, not
// made), failed(EXIT_FAIL) after reporting a refusal.
MountOutcome change_propagation(const CommandSettings& settings, const KernelMount& kernel_mount,
                                const std::string& operand,
                                const std::vector<PropagationChange>& changes);

// For a caller who is not root, any change is refused: failed(EXIT_USAGE)
// after "mount: only root can do that". Absent when the mount may go on.
std::optional<MountOutcome> refuse_propagation_for_user(
    const CommandSettings& settings, const std::vector<PropagationChange>& changes);

}  // namespace tarnwick
