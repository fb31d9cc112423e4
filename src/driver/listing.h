// Listing the mounted file systems.
#pragma once

#include <optional>
#include <string>

#include "tables/mount_table.h"

namespace tarnwick {

// Prints the mounted entries whose type matches the -t list and exits 0.
[[noreturn]] void list_mounts(const std::optional<std::string>& type_list);

// Prints one entry as one line on standard output ("spec on node type t
// (opts) [label]"); control bytes in any field are shown as "\ooo".
void print_mount_entry(const MountEntry& entry);

}  // namespace tarnwick
