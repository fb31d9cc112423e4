// Mounting every eligible /etc/fstab entry, in order or in parallel groups.
#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// OR of the statuses of all mounts, plus EXIT_SOMEOK when some mount(2)
// call succeeded.
int mount_all_entries(const std::optional<std::string>& type_list,
                      const std::optional<std::string>& command_options,
                      const std::optional<std::string>& test_options);

}  // namespace tarnwick
