// SPDX-License-Identifier: MIT
// The kernel release text (uname's release field, which a container or an
// odd build can make anything) and the NFS record version chosen from it.
//
// Checked besides the sanitizers: the code is never negative; a version
// suffix ("-rc1", "+", "-amd64") after the text never changes it; every code
// gives one of the record versions 1, 3 and 4.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "nfs/kernel_release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  using fuzz::check;

  // A terminated text, as uname gives it; a NUL in the input ends it early.
  std::string release(reinterpret_cast<const char*>(data), size);
  std::int32_t code = release_code_from_text(release.c_str());
  check(code >= 0);
  for (const char* suffix : {"-rc1", "+", "-amd64 #1 SMP"})
    check(release_code_from_text((release + suffix).c_str()) == code);
  int version = record_version_for_release(code);
  check(version == 1 || version == 3 || version == 4);
  return 0;
}
