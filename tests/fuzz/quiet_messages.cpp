// SPDX-License-Identifier: MIT
// Linked into the fuzz programs whose routines report through the C
// streams: the streams are muted before the first input.
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnwick::fuzz::mute_program_messages();
  return 0;
}
