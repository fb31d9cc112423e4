// Preparing NFS mounts: the MOUNT protocol for versions 2 and 3 and the
// kernel's binary mount records.
#pragma once

#include <optional>
#include <string>

#include "nfs/kernel_records.h"
#include "support/settings.h"

namespace tarnwick {

// Prepares the kernel record for an NFS v2/v3 mount of `spec` (host:dir).
// `options` (absent means empty) is replaced by the options with "addr="
// (a remount whose options already name the server keeps them as they are);
// `data` then points at the record, valid until the next preparation.
// `record_version` 0 is filled in from the running kernel. Returns 0 (call
// mount(2) with `data`), BACKGROUND_RETRY, or EXIT_FAIL after printing why.
int prepare_nfs_mount(const std::string& spec, const std::string& node, MountFlags& flags,
                      std::optional<std::string>& options, const void*& data,
                      int& record_version, int in_background);

// The same for NFSv4 (no server contact, no background; "addr=" as above):
// 0, with `data` pointing at the NFSv4 record, or EXIT_FAIL after printing why.
int prepare_nfs4_mount(const std::string& spec, const std::string& node, MountFlags& flags,
                       std::optional<std::string>& options, const void*& data,
                       int in_background);

}  // namespace tarnwick
