// SPDX-License-Identifier: MIT
// What identifies the mount and the loop binding a record of the table stands
// for, beyond the record's own words. The line format has no room for it; a
// table kept beside /etc/mtab may have noted it when the mount was made, and
// where it did, an unmount holds the mount it finds to it.
#pragma once

#include <cstdint>
#include <optional>

#include "support/file_identity.h"

namespace tarnwick {

struct RecordIdentity {
  // The kernel's ID of the mount (statx STATX_MNT_ID of its root).
  std::optional<std::uint64_t> mount_id;
  // The file the record's loop= device was bound to, as the loop driver
  // names it (lo_device and lo_inode of LOOP_GET_STATUS64).
  std::optional<FileIdentity> loop_backing;
};

}  // namespace tarnwick
