// SPDX-License-Identifier: MIT
// The MOUNT protocol client of NFS versions 2 and 3: choosing the MOUNT
// version and transport from the server's portmapper, the MNT call with its
// attempts and background retries, and the completion of the kernel record.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>

#include <optional>
#include <string>

#include "nfs/kernel_records.h"
#include "nfs/nfs_options.h"
#include "nfs/nfs_result.h"

namespace tarnwick {

// Every wait of the negotiation, in seconds. One place so that tests can
// shorten them; the command itself never changes them.
struct NfsTimes {
  int udp_retransmit = 3;        // MOUNT client over UDP
  int call_timeout = 20;         // whole MNT call
  int attempt_spacing = 30;      // between background attempts
  int missing_node_wait_max = 30;  // the doubling wait for a mount point
  int seconds_per_retry_minute = 60;  // unit of the retry= option
};

// What the NFS mounts of one run share: the host whose mount was last sent
// to the background by a foreground call (later bg mounts from it follow at
// once without asking the server), and the waits.
struct NfsSession {
  std::optional<std::string> backgrounded_host;
  NfsTimes times;
};

// What the negotiation needs from the option phase of prepare_nfs_mount.
struct NfsNegotiation {
  explicit NfsNegotiation(NfsSession& run_session) : session(run_session) {}

  NfsSession& session;
  NfsMountSettings settings;
  std::string host;  // as written before the colon, cut at a comma
  std::string dir;   // after the colon
  std::string node;  // mount point, waited for by background attempts
  int record_version = 4;
  bool in_background = false;
  sockaddr_in nfs_server_address{};
  sockaddr_in mountd_address{};
};

// The portmapper entry to use for a MOUNT request to `address`: the last
// fitting entry of the server's list (highest version when `version` is 0),
// else the asked values with version 0 turned into 1 and protocol 0 into
// TCP. 0 in `version`, `protocol` or `port` means any.
pmap probe_mount_service(const sockaddr_in& address, u_long program, u_long version,
                         u_long protocol, u_long port, int record_version);

// The same choice over a list already fetched (`list` may be null).
pmap choose_mount_service(const pmaplist* list, u_long program, u_long version,
                          u_long protocol, u_long port, int record_version);

// The system's text for the errno of an NFS/MOUNT status, or "unknown nfs
// status return value: N" in a buffer that the next such call overwrites.
const char* nfs_status_text(int status);

// Gets the handle of negotiation.dir from the server and completes `record`
// (handle, VER3 flag, kernel socket bound to a reserved port, NFS address,
// hostname). Returns done; retry_in_background (only when in_background is
// 0); or failed after printing why.
NfsResult negotiate_nfs_mount(NfsNegotiation& negotiation, nfs_mount_data& record);

}  // namespace tarnwick
