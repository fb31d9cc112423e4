// SPDX-License-Identifier: MIT
// Telling an NFS server that an export is no longer mounted here: the
// MOUNT protocol's UMNT procedure, after the unmount of an NFS v2/v3 mount.
// Best effort: the server only keeps a list of its clients by it, so a
// failure changes nothing for the unmount.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nfs/server_address.h"

namespace tarnwick {

inline constexpr u_long MOUNTPROC_UMNT = 3;

// How long telling a server may take in all, portmapper included: a server
// that has gone away must not hold up the unmount.
inline constexpr int UNMOUNT_NOTICE_MS = 3000;

// What a server is told, and how, read from a mount's /etc/mtab record.
struct NfsUnmountNotice {
  ServerAddress server;          // "addr=", IPv4 or IPv6 (the port is set per request)
  std::string dir;               // the export: the spec after its first ':'
  std::vector<u_long> versions;  // "mountvers=" alone, else 3 then 1
  u_long port = 0;               // "mountport="; 0 asks the portmapper
  u_long protocol = IPPROTO_UDP; // "mountproto=tcp" for TCP
};

// The notice for the record of a mount of `type` with `spec` and `options`:
// absent for a type other than "nfs" and for "vers=4..." (NFSv4 has no
// MOUNT protocol), for options without an "addr=" address (IPv4, or IPv6
// as the kernel writes it), and for a spec not of the form host:dir or
// [address]:dir. The last of each option counts.
std::optional<NfsUnmountNotice> nfs_unmount_notice(std::string_view type, std::string_view spec,
                                                   std::string_view options);

// Sends UMNT for notice.dir, each version in turn until a server answers
// one (the port from the portmapper, for IPv6 rpcbind's GETADDR, unless
// the notice names one), all
// within `within_ms` milliseconds, from a reserved port with AUTH_UNIX.
// Absent when a server answered; otherwise why none did, in the caller's
// language (nothing is printed: a caller shows it only when asked to).
std::optional<std::string> send_unmount_notice(const NfsUnmountNotice& notice, int within_ms);

}  // namespace tarnwick
