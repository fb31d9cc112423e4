// SPDX-License-Identifier: MIT
// The running kernel's release number and the version of the NFS mount
// record it understands.
#pragma once

#include <sys/utsname.h>

#include <cstdint>

namespace tarnwick {

// major * 65536 + minor * 256 + patch level of a release text such as
// "2.2.18" or "6.18.0-rc1"; each piece counts up to its first non-digit and
// a missing piece counts as 0.
std::int32_t release_code_from_text(const char* release);

// uname(2), or a test's stand-in that plays another kernel.
using UnameCall = int (*)(struct utsname* name);

// The release code of the running kernel as `read_name` (uname(2) when not
// given) tells it; 0 when that fails. Not cached.
std::int32_t kernel_release_code(UnameCall read_name = ::uname);

// The NFS mount record version (1, 3 or 4) that a kernel of `release_code`
// reads; 0 (unknown) gives 4.
int record_version_for_release(std::int32_t release_code);

// record_version_for_release of the running kernel; the release code is
// read once and kept for the life of the process.
int nfs_record_version();

}  // namespace tarnwick
