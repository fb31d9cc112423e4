// SPDX-License-Identifier: MIT
// Mounting every eligible /etc/fstab entry, in order or in parallel groups.
#pragma once

#include <optional>
#include <string>

#include "driver/attempt.h"
#include "driver/outcome.h"
#include "tables/mount_table.h"

namespace tarnwick {

// The -t list, the -o options and the -O list of a mount-all.
struct MountAllFilter {
  std::optional<std::string> type_list;
  std::optional<std::string> command_options;
  std::optional<std::string> test_options;
};

// Mounts every eligible entry. end_program when a mount ended the run (its
// status as it is), and in a -F child once its group is done (the group's
// status, EXIT_SOMEOK included); otherwise failed with the OR of the statuses of all
// mounts, plus EXIT_SOMEOK when some mount(2) call succeeded (EXIT_SYSERR is
// added for a -F child that was killed by a signal or whose status could
// not be collected), or mounted when the OR is 0.
MountOutcome mount_all_entries(MountRun& run, const MountAllFilter& filter);

// The key under which -F puts the entry in a group with others: "#<hex>"
// for a block device (its device number with the low four bits cleared, so
// the partitions of one disk share it), the server name for type "nfs", or
// absent when the entry gets a child of its own.
std::optional<std::string> mount_group_key(const MountEntry& entry);

}  // namespace tarnwick
