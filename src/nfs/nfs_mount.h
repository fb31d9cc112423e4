// SPDX-License-Identifier: MIT
// Preparing NFS mounts: the MOUNT protocol for versions 2 and 3 and the
// kernel's binary mount records.
#pragma once

#include <optional>
#include <string>

#include "nfs/kernel_records.h"
#include "nfs/mount_client.h"
#include "nfs/nfs_result.h"
#include "support/mount_flags.h"

namespace tarnwick {

// The kernel record of one NFS mount and everything it points into. Owned by
// the attempt that prepares it: the record stays valid while this lives,
// and a v2/v3 record's socket is closed with it (mount(2) takes its own
// reference). Not copied: the v4 record points into its own fields.
struct PreparedNfsMount {
  PreparedNfsMount() = default;
  PreparedNfsMount(const PreparedNfsMount&) = delete;
  PreparedNfsMount& operator=(const PreparedNfsMount&) = delete;
  ~PreparedNfsMount();

  const void* data = nullptr;  // the record mount(2) gets, once prepared

  nfs_mount_data record{};      // versions 2 and 3
  nfs4_mount_data record4{};    // version 4, pointing at the fields below
  std::string host;             // as written before the colon
  std::string dir;              // after the colon
  sockaddr_in server{};         // the NFS server's address
  char client_address[16] = {}; // this machine's, dotted (v4)
  int flavour = 0;              // the sec= flavour (v4)
};

// How one preparation runs: -s, and whether it is the background retry.
struct NfsPreparation {
  bool lenient = false;
  bool in_background = false;
};

// Prepares `prepared` for an NFS v2/v3 mount of `spec` (host:dir) with a
// record of `record_version` (0 is filled in from the running kernel).
// `options` (absent means empty) is replaced by the options the mount
// records, with "addr=". Returns done (call mount(2) with prepared.data),
// retry_in_background, or failed after printing why.
NfsResult prepare_nfs_mount(const std::string& spec, const std::string& node, MountFlags flags,
                            std::optional<std::string>& options, int& record_version,
                            const NfsPreparation& how, NfsSession& session,
                            PreparedNfsMount& prepared);

// The same for NFSv4 (no server contact, no background): done, with
// prepared.data the NFSv4 record, or failed after printing why.
NfsResult prepare_nfs4_mount(const std::string& spec, MountFlags flags,
                             std::optional<std::string>& options, const NfsPreparation& how,
                             PreparedNfsMount& prepared);

// What both preparations start with: `spec` split into the host and the
// directory, the server's address, and "addr=" put into `options` (the text
// before that in `old_options`). False after printing why.
bool prepare_nfs_target(const std::string& spec, MountFlags flags,
                        std::optional<std::string>& options, std::string& old_options,
                        PreparedNfsMount& prepared);

}  // namespace tarnwick
