// SPDX-License-Identifier: MIT
// Handing an open descriptor to another process over a Unix socket
// (SCM_RIGHTS), with a number beside it that says how the sender fared.
#pragma once

#include "support/handles.h"

namespace tarnwick {

// Sends `code` and, when `fd` is valid (not negative), the descriptor over
// `channel`. True when the message went out whole.
bool send_descriptor(int channel, int code, int fd);

struct PassedDescriptor {
  int code = 0;  // what the sender sent; EIO when no whole message came
  UniqueFd fd;   // the descriptor sent, close-on-exec; invalid when none came
};

// Waits for what send_descriptor sends on `channel`.
PassedDescriptor receive_descriptor(int channel);

}  // namespace tarnwick
