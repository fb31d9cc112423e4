// SPDX-License-Identifier: MIT
// Which file a name or a descriptor stands for, by the numbers the kernel
// keeps for it: a name can be given to another file at any moment, these
// numbers cannot.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace tarnwick {

struct FileIdentity {
  dev_t device = 0;  // st_dev: the file system the file is on
  ino_t inode = 0;   // st_ino

  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity identity_of(const struct stat& info) { return {info.st_dev, info.st_ino}; }

}  // namespace tarnwick
