// SPDX-License-Identifier: MIT
// The long-lived holder of one sandbox (`sandbox serve`).
#pragma once

#include "config.h"

namespace tarnwick::harness {

// Builds the sandbox of `config` in a new PID namespace whose first process
// (the holder) also owns the new mount and, optionally, network namespace.
// Prints "ready <holder pid>" on standard output once every mount is in
// place, then waits for SIGTERM, SIGINT or SIGHUP (or the death of the
// process that started it). Teardown kills the holder, which takes every
// process and mount of the sandbox with it, waits until no process is left
// in its namespaces, and releases the loop devices under the base directory
// (with new_loops, also those bound since serve began).
// Returns 0 after a clean teardown, 1 when set-up failed, 2 when something
// was left behind (reported on standard error).
int serve(const SandboxConfig& config);

}  // namespace tarnwick::harness
