// SPDX-License-Identifier: MIT
// One mount request from resolution to its end: merged options, LABEL= and
// the like, the nfs/smbfs type inference, the attempt, and the retries the
// attempts ask for (read-only, the older NFS record, and in the background).
#pragma once

#include <optional>
#include <string>

#include "driver/attempt.h"
#include "driver/outcome.h"

namespace tarnwick {

// What a request is made of: from fstab (or the command line) and the
// command line's -o.
struct MountRequest {
  std::string spec;
  std::string node;
  std::optional<std::string> type;
  std::optional<std::string> fstab_options;
  std::optional<std::string> command_options;
  int freq = 0;
  int passno = 0;
};

// Runs `request` to its end. The outcome is mounted (also when the request
// went on in the background: the child that retries ends its run with
// end_program(0) once it is done), failed, or end_program: a name that two
// devices carry (EXIT_FAIL), a spec that names no device outside mount-all
// (EXIT_USAGE), a malformed UUID or PARTUUID (EXIT_USAGE), or what the
// attempt ended the run with.
MountOutcome mount_request(MountRun& run, const MountRequest& request);

// end_program(EXIT_USAGE) after "mount: bad UUID" or "mount: bad PARTUUID"
// for a UUID= or PARTUUID= spec whose text is not one; absent otherwise.
std::optional<MountOutcome> refuse_malformed_volume_spec(const std::string& spec);

// True when the mounted table holds an entry with this spec and node; a
// LABEL= or UUID= spec (well formed) counts as its device, looked up as for
// an entry with `options`.
bool is_mounted(MountRun& run, const std::string& spec, const std::string& node,
                const std::optional<std::string>& options);

}  // namespace tarnwick
