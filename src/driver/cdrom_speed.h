// SPDX-License-Identifier: MIT
// The "speed=" option: the CD-ROM drive's speed, set before the mount.
#pragma once

#include <string>

namespace tarnwick {

// Sets the drive's speed to the number at the start of `speed`. False after
// reporting why it could not (the program then ends with EXIT_FAIL).
bool set_cdrom_speed(const std::string& device, const std::string& speed);

}  // namespace tarnwick
