// One mount attempt: options, user-mount rules, CD-ROM speed, loop device,
// helper program, NFS preparation, type choice, the kernel call and the
// /etc/mtab record.
#pragma once

#include <optional>
#include <string>

#include "support/mount_call.h"
#include "support/settings.h"

namespace tarnwick {

// The arguments of an attempt, kept for the read-only retry.
struct AttemptRequest {
  std::string spec;
  std::string node;
  std::optional<std::string> type;
  std::optional<std::string> options;
  int freq = 0;
  int passno = 0;
  int in_background = 0;
};

// 0 on success; EXIT_FAIL after reporting; 2 when no loop device was free;
// a helper program's status; or a non-zero NFS preparation result as it is
// (BACKGROUND_RETRY among them). `ro_retry` is 1 only for the read-only
// retry of the diagnosis.
int mount_attempt(const AttemptRequest& request, int ro_retry);

// Prints what /etc/mtab says about `node` (already mounted on) or `spec`
// (mounted on) and returns 1; 0 when it says nothing.
int report_already_mounted(const std::optional<std::string>& spec, const std::string& node);

// mount(2) with the MS_MGC_VAL magic in the upper half when that is empty;
// counts successes in mounts_done. 0, or -1 with errno.
int kernel_mount(MountCall& call);

}  // namespace tarnwick
