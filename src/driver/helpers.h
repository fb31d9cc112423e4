// Helper programs /sbin/mount.<type> and the CD-ROM speed.
#pragma once

#include <optional>
#include <string>

#include "support/settings.h"

namespace tarnwick {

// 1 when a helper program handled the mount (`status` holds its exit
// status, 2 when it was killed by a signal), 0 when the attempt goes on by
// itself: helpers disabled (-i), no type, a type of 100 characters or more
// or holding a '/', no /sbin/mount.<type>, or fork failed. The helper runs
// with the caller's real uid and gid and only descriptors 0, 1 and 2.
int run_mount_helper(const std::string& spec, const std::string& node,
                     const std::optional<std::string>& type, MountFlags flags,
                     const std::optional<std::string>& extra, int& status);

// Sets the speed of val_speed on the drive; ends the program on failure.
void set_cdrom_speed(const std::string& device);

// Makes waitpid report the statuses of the children this process starts: a
// SIGCHLD disposition of "ignore" inherited from the caller would have them
// reaped unseen, and their failures taken for successes.
void keep_child_statuses();

}  // namespace tarnwick
