// SPDX-License-Identifier: MIT
#include "nfs/kernel_release.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace tarnwick {

namespace {

// -1 until nfs_record_version first asks the kernel.
std::int32_t cached_release_code = -1;

}  // namespace

std::int32_t release_code_from_text(const char* release) {
  std::int64_t pieces[3] = {0, 0, 0};
  const char* p = release;
  for (int i = 0; i < 3 && p != nullptr; ++i) {
    std::int64_t value = 0;
    // Absurd digit runs stop growing here, so the sum below stays inside
    // int64 whatever text uname hands back.
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      if (value < 0x1000000) value = value * 10 + (*p - '0');
      ++p;
    }
    pieces[i] = value;
    while (*p != '\0' && *p != '.') ++p;
    p = (*p == '.') ? p + 1 : nullptr;
  }
  std::int64_t code = pieces[0] * 65536 + pieces[1] * 256 + pieces[2];
  return static_cast<std::int32_t>(std::min<std::int64_t>(code, INT32_MAX));
}

std::int32_t kernel_release_code(UnameCall read_name) {
  struct utsname name;
  if (read_name(&name) != 0) return 0;
  return release_code_from_text(name.release);
}

int record_version_for_release(std::int32_t release_code) {
  if (release_code == 0) return 4;
  if (release_code <= 0x2011f) return 1;   // up to 2.1.31
  if (release_code <= 0x20211) return 3;   // up to 2.2.17
  if (release_code <= 0x202ff) return 4;   // 2.2.18 and later 2.2
  if (release_code <= 0x20362) return 3;   // 2.3.0 to 2.3.98
  return 4;
}

int nfs_record_version() {
  if (cached_release_code < 0) cached_release_code = kernel_release_code();
  return record_version_for_release(cached_release_code);
}

}  // namespace tarnwick
