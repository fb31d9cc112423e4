// SPDX-License-Identifier: MIT
// Recognising a file system by its on-disk signature.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fsid/byte_source.h"

namespace tarnwick {

// The type whose signature the device (or image file) carries, or absent
// (also for a path that is missing, not a block device or regular file, or
// not readable). Prints nothing except a read failure report on standard
// error: the system's error text after the path, or "mount: error while
// guessing filesystem type".
std::optional<std::string> probe_fs_type(const std::string& device);

// probe_fs_type, announced on standard output with `verbose` (the device,
// then the guess, the swap notice or the list files that will be tried).
std::optional<std::string> guess_fs_type(const std::string& device, int verbose);

// True for a type the probe recognises (exact, case-sensitive); the type
// trial never tries those.
bool probe_known_type(std::string_view type);

// True for every type the probe can name: those above and "vfat", whose
// boot sector is too common a shape for the trial to pass it over.
bool probe_can_name(std::string_view type);

// What the probe needs from the running system.
struct ProbeEnvironment {
  std::size_t page_size;                  // for the swap signature
  int (*lists_fs_type)(std::string_view);  // 1 when the kernel lists the type
};

// The running system's: getpagesize and kernel_lists_fs_type.
ProbeEnvironment system_probe_environment();

struct ProbeOutcome {
  std::optional<std::string_view> type;  // a constant name, or absent
  bool read_failed = false;  // a later stage could not read its window
  int error = 0;             // errno of that read, 0 when it came up short
};

// The signature stages over `source`, in order; silent. A read failure of
// stages A to L is the outcome only when no later stage names the image.
ProbeOutcome probe_source(ByteSource& source, const ProbeEnvironment& environment);

// After "CD001" at 32768: true when the volume recognition sequence that
// follows, at the spacing found in the first 15 blocks, reaches an NSR
// descriptor within 63 descriptors. A short read answers false.
bool udf_walk(ByteSource& source);

}  // namespace tarnwick
