// SPDX-License-Identifier: MIT
// Explaining a failed mount, and the read-only retry for a write-protected
// medium.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/outcome.h"
#include "driver/settings.h"
#include "support/mount_flags.h"
#include "tables/mount_chain.h"

namespace tarnwick {

// A mount the kernel (or the type trial) refused, in plain fields: what was
// asked for, what the attempt made of it, and what the kernel said.
struct FailedMount {
  int saved_errno = 0;
  int by_type_result = -1;          // mount_by_type's result; -1: the kernel call failed
  std::string spec;                 // after label resolution and the loop step
  std::string node;
  std::optional<std::string> type;  // after the guess and the trial ("guess" possible)
  MountFlags flags = 0;
  bool loop_in_use = false;
  bool ro_retry = false;
  // The spec and type the attempt was asked for (a label already resolved,
  // the loop step not yet taken): where the read-only retry starts from.
  std::string requested_spec;
  std::optional<std::string> requested_type;
  std::vector<std::string> kernel_lines{};  // what the kernel said of the refusal
};

// Prints one explanation of a failed mount, then, when the kernel call
// failed, the kernel's own lines (kernel_words.h). Returns failed(EXIT_FAIL);
// or, for a write-protected medium that may be mounted read-only, says so and
// answers retry_read_only with the type the retry takes.
MountOutcome diagnose_mount_failure(const CommandSettings& settings, MountTables& tables,
                                    const FailedMount& failure);

// The hint shown after "wrong fs type" for a block device of this size in
// 512-byte sectors (0: an IDE drive driven by ide-scsi; 1 or 2: an extended
// partition), or absent when the size suggests nothing.
std::optional<std::string> sector_count_hint(unsigned long sectors);

}  // namespace tarnwick
