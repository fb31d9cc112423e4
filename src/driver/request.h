// Completing a mount request before it is attempted: merged options,
// LABEL=/UUID= specs, the nfs/smbfs type inference and the background retry.
#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// The status of the request: 0 on success (also when it went to the
// background), else the attempt's status.
int mount_request(const std::string& spec, const std::string& node,
                  const std::optional<std::string>& type,
                  const std::optional<std::string>& fstab_options,
                  const std::optional<std::string>& command_options, int freq, int passno);

// 1 when the mounted table holds an entry with this spec and node; a
// LABEL= or UUID= spec counts as its device (looked up as for an entry with
// `options`).
int is_mounted(const std::string& spec, const std::string& node,
               const std::optional<std::string>& options);

}  // namespace tarnwick
