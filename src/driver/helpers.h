// Helper programs /sbin/mount.<type> and the CD-ROM speed.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "driver/options.h"
#include "support/settings.h"

namespace tarnwick {

// Which helper programs exist, each looked for once per run: mount-all
// mounts many entries of one type.
class HelperPrograms {
 public:
  // True when /sbin/mount.<type> exists.
  bool exists(const std::string& type);

 private:
  std::unordered_map<std::string, bool> known_;
};

// The exit status of the helper program that handled the mount (2 when it
// was killed by a signal or could not be waited for); absent when the
// attempt goes on by itself: helpers disabled (-i), no type, a type of 100
// characters or more or holding a '/', no /sbin/mount.<type>, or fork
// failed. The helper runs with the caller's real uid and gid and only
// descriptors 0, 1 and 2, and gets the options rebuilt from `options`
// ("-n" and "-v" as the settings say).
std::optional<int> run_mount_helper(const CommandSettings& settings, HelperPrograms& helpers,
                                    const std::string& spec, const std::string& node,
                                    const std::optional<std::string>& type,
                                    const ParsedOptions& options);

// Sets the drive's speed to the number at the start of `speed`. False after
// reporting why it could not (the program then ends with EXIT_FAIL).
bool set_cdrom_speed(const std::string& device, const std::string& speed);

// Makes waitpid report the statuses of the children this process starts: a
// SIGCHLD disposition of "ignore" inherited from the caller would have them
// reaped unseen, and their failures taken for successes.
void keep_child_statuses();

}  // namespace tarnwick
