// SPDX-License-Identifier: MIT
// -N/--namespace: both commands make their mounts, unmounts and records in
// another process's mount namespace.
#pragma once

#include <string>

namespace tarnwick {

// The file naming the namespace that `which` means: /proc/<which>/ns/mnt for
// a process ID (decimal digits only), else `which` itself (a path such as a
// bound /proc/<pid>/ns/mnt or /run/netns-style file).
std::string mount_namespace_file(const std::string& which);

// Joins the mount namespace `which` names (see mount_namespace_file): 0, or
// -1 with errno set when the file cannot be opened or is no mount
// namespace the process may join. The process's root and working directory
// become the namespace's root, so every name read afterwards is that
// namespace's. Only for a single-threaded process, before any table is
// read.
int enter_mount_namespace(const std::string& which);

}  // namespace tarnwick
