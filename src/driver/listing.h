// SPDX-License-Identifier: MIT
// Listing the mounted file systems.
#pragma once

#include <optional>
#include <string>

#include "driver/settings.h"
#include "tables/mount_chain.h"

namespace tarnwick {

// Prints the mounted entries whose type matches the -t list (labels too
// with -l); the listing then ends the command with status 0. Where
// /etc/mtab is a link to the kernel's table, each mount's "x-" items and
// "user=" follow its options from `tables.side`, as a regular /etc/mtab
// would show them; a regular /etc/mtab is read in one pass of its own and
// not kept.
void list_mounts(const std::optional<std::string>& type_list, const CommandSettings& settings,
                 MountTables& tables);

// Prints one entry as one line on standard output ("spec on node type t
// (opts)", then " [label]" when `with_label` and the device has one);
// control bytes in any field are shown as "\ooo".
void print_mount_entry(const MountEntry& entry, bool with_label);

}  // namespace tarnwick
