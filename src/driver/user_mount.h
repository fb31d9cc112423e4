// SPDX-License-Identifier: MIT
// The rules for a caller who is not root: which fstab entries such a caller
// may mount, and the mount point and bind source pinned so that root's
// kernel call reaches exactly what the caller could reach.
#pragma once

#include <optional>
#include <string>

#include "driver/outcome.h"
#include "driver/settings.h"
#include "support/handles.h"
#include "tables/mount_chain.h"

namespace tarnwick {

// The rules for a caller who is not root (settings.restricted): absent when
// the mount may go on, with OPT_USER added for the owner of a "/dev/" device
// of an "owner" entry and `user_name` set to the caller's name for a "user"
// mount; otherwise end_program(EXIT_USAGE) after "mount: only root can mount
// %s on %s" (or what /etc/mtab says of the pair, then "mount failed"). For
// every caller OPT_OWNER is removed from `flags`.
std::optional<MountOutcome> check_user_mount(const CommandSettings& settings,
                                             MountTables& tables, const std::string& spec, const std::string& node,
                                             MountFlags& flags,
                                             std::optional<std::string>& user_name);

// The mount point, and a bind's source, each opened once with the caller's
// file-system identity and without following a symbolic link anywhere on
// the way; the kernel is given only these descriptors.
struct PinnedMount {
  UniqueFd node;         // the mount point
  UniqueFd node_parent;  // the directory holding it
  std::string node_name; // the mount point's name in that directory
  UniqueFd source;       // a bind's source; not held for other mounts

  // The names the kernel resolves to the pinned objects.
  std::string kernel_node() const;
  std::string kernel_source(const std::string& spec) const;
};

// Pins `node`, and `spec` too when `bind` holds. False, with nothing
// pinned, when any of them cannot be opened so: the caller then refuses the
// mount ("mount: only root can mount %s on %s").
bool pin_user_mount(const std::string& spec, const std::string& node, bool bind,
                    PinnedMount& pinned);

// True when the kernel shows the object `fd` is open on as the root of a
// mount: a caller who is not root may not stack a mount on it.
bool is_mount_point(int fd);

// After a mount onto the pinned node: a descriptor on the root of the new
// mount, found by name from the pinned parent (the pinned node itself still
// names the directory underneath), or, where the caller renamed the node
// before the mount, by the node's present name in its present parent.
// Invalid when neither leads to a mount stacked right on the pinned node.
UniqueFd reopen_mounted_node(const PinnedMount& pinned);

// Prints what /etc/mtab says about `node` (already mounted on) or `spec`
// (mounted on) and returns true; false when it says nothing.
bool report_already_mounted(MountTables& tables, const std::optional<std::string>& spec,
                            const std::string& node, int verbose);

}  // namespace tarnwick
