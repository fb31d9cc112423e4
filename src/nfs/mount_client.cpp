// SPDX-License-Identifier: MIT
#include "nfs/mount_client.h"

#include <arpa/inet.h>
#include <rpc/pmap_clnt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nfs/host_address.h"
#include "nfs/kernel_release.h"
#include "nfs/mount_xdr.h"
#include "nfs/rpc_client.h"
#include "nfs/rpc_library.h"
#include "support/handles.h"
#include "support/messages.h"

namespace tarnwick {

namespace {

// Obtains a directory's file handle from a server's MOUNT service and fills the kernel's mount
// record with it. negotiate_nfs_mount drives the work: each attempt picks a service from the
// portmapper list, opens a client and makes the MNT call, then take_handle stores the handle and
// complete_record adds the socket, address and host name. A failed call leads to another attempt
// only in a background run; in the foreground a bg mount is handed back to the caller for
// backgrounding. The session remembers the backgrounded host, so later foreground bg mounts from
// it skip the server.
inline constexpr u_long PROTOCOL_TCP = IPPROTO_TCP;  // 6
inline constexpr u_long PROTOCOL_UDP = IPPROTO_UDP;  // 17
inline constexpr int DEFAULT_NFS_PORT = 2049;
// Kernels up to 1.3.10 expect the NFS socket already connected.
inline constexpr std::int32_t LAST_KERNEL_NEEDING_CONNECT = 0x1030a;

// Pairs a protocol status with the local errno whose text nfs_status_text returns.
struct StatusErrno {
  int status;
  int error_number;
};

// NFS status numbers (RFC 1094, RFC 1813), which the MOUNT statuses share,
// with Linux's errno for each; ended by status -1.
constexpr StatusErrno nfs_status_map[] = {
    {0, 0},         {1, EPERM},          {2, ENOENT},     {5, EIO},        {6, ENXIO},
    {13, EACCES},   {17, EEXIST},        {19, ENODEV},    {20, ENOTDIR},   {21, EISDIR},
    {27, EFBIG},    {28, ENOSPC},        {30, EROFS},     {63, ENAMETOOLONG},
    {66, ENOTEMPTY}, {69, EDQUOT},       {70, ESTALE},    {71, EREMOTE},   {-1, 0},
};

char unknown_status_text[256];

// The handle of a successful reply into the record: done, or failed after
// printing the server's reason.
NfsResult take_handle(const NfsNegotiation& negotiation, int nfs_version, const MountReply& reply,
                nfs_mount_data& record) {
  // The reply is a union, so the version decides which member may be read. It must match the
  // filter that decoded the reply.
  unsigned status = nfs_version == 2 ? reply.v1.fhs_status
                                     : static_cast<unsigned>(reply.v3.fhs_status);
  if (status != 0) {
    std::fprintf(stderr, _("mount: %s:%s failed, reason given by server: %s\n"),
                 negotiation.host.c_str(), negotiation.dir.c_str(),
                 nfs_status_text(static_cast<int>(status)));
    return NfsResult::failed();
  }
  // A version 2 handle has a fixed 32 bytes and goes into both the old and the new handle field.
  if (nfs_version == 2) {
    static_assert(sizeof(record.old_root.data) == FHSIZE);
    std::memcpy(record.old_root.data, reply.v1.fhs_fhandle.data, FHSIZE);
    std::memcpy(record.root.data, reply.v1.fhs_fhandle.data, FHSIZE);
    record.root.size = FHSIZE;
    return NfsResult::done();
  }
  const fhandle3& handle = reply.v3.mountinfo.fhandle;
  std::memset(&record.old_root, 0, sizeof(record.old_root));
  std::memset(&record.root, 0, sizeof(record.root));
  // xdr_fhandle3 refuses longer handles; the bound is checked again here
  // because the copy below writes into a fixed kernel field.
  std::size_t length = std::min<std::size_t>(handle.fhandle3_len, sizeof(record.root.data));
  if (length > 0 && handle.fhandle3_val != nullptr) {
    std::memcpy(record.root.data, handle.fhandle3_val, length);
  }
  // The size tells how many of the 64 bytes count, since version 3 handles vary in length. The
  // flag marks the handle as version 3.
  record.root.size = static_cast<unsigned short>(length);
  record.flags |= NFS_MOUNT_VER3;
  return NfsResult::done();
}

// Steps after a successful MNT: the kernel's socket, the NFS port, the
// record's address and host name: done, or failed after printing why.
NfsResult complete_record(NfsNegotiation& negotiation, int nfs_version, nfs_mount_data& record) {
  const NfsMountSettings& settings = negotiation.settings;
  // Only records of version 3 and up are used with TCP here, so the mount stops before a socket is
  // made.
  if (settings.tcp && negotiation.record_version <= 2) {
    std::fputs(_("NFS over TCP is not supported.\n"), stdout);
    return NfsResult::failed();
  }
  // UniqueFd owns the socket, so the failure returns below close it. Ownership passes to the
  // record only at release().
  UniqueFd kernel_socket(settings.tcp ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)
                                      : socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!kernel_socket) {
    report_system_error(_("nfs socket"));
    return NfsResult::failed();
  }
  if (rpc().bindresvport(kernel_socket.get(), nullptr) < 0) {
    report_system_error(_("nfs bindresvport"));
    return NfsResult::failed();
  }
  int port = settings.port;
  // Port 0 means none was given, so the portmapper is asked. It gets a copy of the address because
  // the lookup overwrites the port in the one it is handed.
  if (port == 0) {
    sockaddr_in portmapper = negotiation.nfs_server_address;
    port = rpc().pmap_getport(&portmapper, static_cast<u_long>(settings.nfsprog),
                              static_cast<u_long>(nfs_version),
                              settings.tcp ? PROTOCOL_TCP : PROTOCOL_UDP);
    // Over UDP an unanswered lookup falls back to 2049; over TCP it ends the mount.
    if (port == 0) {
      if (settings.tcp) {
        report_system_error(_("nfs server reported service unavailable"));
        return NfsResult::failed();
      }
      port = DEFAULT_NFS_PORT;
    }
  }
  negotiation.nfs_server_address.sin_port = htons(static_cast<std::uint16_t>(port));
  // 0x1030a is 1.3.10 in the major * 65536 + minor * 256 + patch form. A failed uname gives 0,
  // which also takes the connect path.
  if (kernel_release_code() <= LAST_KERNEL_NEEDING_CONNECT &&
      connect(kernel_socket.get(), reinterpret_cast<const sockaddr*>(&negotiation.nfs_server_address),
              sizeof(negotiation.nfs_server_address)) < 0) {
    report_system_error(_("nfs connect"));
    return NfsResult::failed();
  }
  std::memcpy(&record.addr, &negotiation.nfs_server_address, sizeof(record.addr));
  // The kernel reads a terminated name; a longer host cannot be a DNS name.
  std::size_t length = std::min(negotiation.host.size(), sizeof(record.hostname) - 1);
  // Clearing all 256 bytes and copying at most 255 keeps the name terminated.
  std::memset(record.hostname, 0, sizeof(record.hostname));
  std::memcpy(record.hostname, negotiation.host.data(), length);
  record.fd = kernel_socket.release();
  return NfsResult::done();
}

// The MOUNT server's address from mounthost=, when it is given: done, or
// failed after printing why.
NfsResult resolve_mount_host(NfsNegotiation& negotiation) {
  const std::optional<std::string>& mounthost = negotiation.settings.mounthost;
  // Without mounthost= the address already in mountd_address stays in use.
  if (!mounthost) return NfsResult::done();
  sockaddr_in& address = negotiation.mountd_address;
  address.sin_family = AF_INET;
  // A leading digit means a dotted address; a name that merely starts with
  // a digit, or a malformed number, goes to the resolver rather than
  // turning into the broadcast address.
  if (!mounthost->empty() && mounthost->front() >= '0' && mounthost->front() <= '9' &&
      inet_aton(mounthost->c_str(), &address.sin_addr) != 0) {
    return NfsResult::done();
  }
  return resolve_host_address(*mounthost, address, _("mount: got bad hp->h_length?\n"));
}

}  // namespace

// Starts from the asked values and lets each fitting list entry replace them, so the last fit wins
// and an empty or null list leaves the request as asked.
pmap choose_mount_service(const pmaplist* list, u_long program, u_long version,
                          u_long protocol, u_long port, int record_version) {
  // Record versions below 4 hold MOUNT to version 2, so an asked 3 becomes 2 and entries for 3 are
  // passed over.
  u_long highest = record_version >= 4 ? 3 : 2;
  if (version > highest) version = highest;
  if (program == 0) program = MOUNT_PROGRAM_NUMBER;
  pmap result{program, version, protocol, port};
  for (const pmaplist* entry = list; entry != nullptr; entry = entry->pml_next) {
    const pmap& map = entry->pml_map;
    if (map.pm_prog != program) continue;
    // With no version asked, the result starts at 0 and never goes down. Entries 3, 1, 2 leave 3
    // chosen, and of two entries with equal versions the later one wins.
    if (version == 0 && map.pm_vers < result.pm_vers) continue;
    if (version == 3 && map.pm_vers != 3) continue;
    // Versions 1 and 2 stand in for each other, so asking for 2 also accepts an entry for 1.
    if ((version == 1 || version == 2) && map.pm_vers != 1 && map.pm_vers != 2) continue;
    if (map.pm_vers > highest) continue;
    if (protocol != 0 && map.pm_prot != protocol) continue;
    if (port != 0 && map.pm_port != port) continue;
    // A listing can claim anything; an entry that names no real transport
    // or port cannot be used for a request.
    if (map.pm_prot != PROTOCOL_TCP && map.pm_prot != PROTOCOL_UDP) continue;
    if (map.pm_port > 0xffff) continue;
    result = map;
  }
  // These zeros remain only when nothing fitted. The port may still be 0 here.
  if (result.pm_vers == 0) result.pm_vers = 1;
  if (result.pm_prot == 0) result.pm_prot = PROTOCOL_TCP;
  return result;
}

pmap probe_mount_service(const sockaddr_in& address, u_long program, u_long version,
                         u_long protocol, u_long port, int record_version) {
  sockaddr_in portmapper = address;
  pmaplist* list = rpc().pmap_getmaps(&portmapper);
  pmap result = choose_mount_service(list, program, version, protocol, port, record_version);
  // The chosen entry was copied by value, so the list can be freed before the return.
  if (list != nullptr) rpc().xdr_free(reinterpret_cast<xdrproc_t>(rpc().xdr_pmaplist), &list);
  return result;
}

// The scan stops at the -1 entry before comparing it, so a status of -1 gets the unknown text, as
// does 10004, which has no entry.
const char* nfs_status_text(int status) {
  for (const StatusErrno* entry = nfs_status_map; entry->status != -1; ++entry) {
    if (entry->status == status) return system_error_text(entry->error_number);
  }
  std::snprintf(unknown_status_text, sizeof(unknown_status_text),
                _("unknown nfs status return value: %d"), status);
  return unknown_status_text;
}

NfsResult negotiate_nfs_mount(NfsNegotiation& negotiation, nfs_mount_data& record) {
  const NfsMountSettings& settings = negotiation.settings;
  const bool in_background = negotiation.in_background;
  const NfsTimes& times = negotiation.session.times;
  std::optional<std::string>& backgrounded_host = negotiation.session.backgrounded_host;

  // A foreground bg mount from a host already sent to the background skips resolving and probing.
  // With retry at 0 there is nothing to run later, so it fails.
  if (settings.bg && !in_background && backgrounded_host &&
      *backgrounded_host == negotiation.host) {
    return settings.retry > 0 ? NfsResult::retry_in_background() : NfsResult::failed();
  }
  if (!resolve_mount_host(negotiation).ok()) return NfsResult::failed();

  // With retry=2 and 60 seconds per minute the deadline lies 120 seconds ahead. It is checked only
  // between background cycles, so it does not interrupt a running call.
  const std::time_t deadline =
      std::time(nullptr) + static_cast<std::time_t>(settings.retry) * times.seconds_per_retry_minute;
  // A and B: the start of this cycle and of the last failed attempt. A
  // starts one spacing after B so that the first attempt goes out at once.
  std::time_t cycle_start = times.attempt_spacing;
  // 0 also stands for "no attempt has failed yet", which the report test relies on.
  std::time_t last_failure = 0;
  int node_wait = 1;

  for (;;) {
    struct stat node_status;
    // A bg mount whose mount point is missing makes no attempt in this cycle. In the background
    // the waits run 1, 2, 4, 8, 16, then 30 seconds with the default cap; in the foreground
    // control falls through to the backgrounding step.
    if (settings.bg && stat(negotiation.node.c_str(), &node_status) != 0) {
      if (in_background) {
        sleep(static_cast<unsigned>(node_wait));
        node_wait = std::min(node_wait * 2, times.missing_node_wait_max);
      }
    } else {
      // The sleep is the full spacing, not the remainder: with cycle_start 20 above last_failure
      // and a spacing of 30 it still waits 30. A difference of 30 or more goes straight on.
      if (cycle_start - last_failure < times.attempt_spacing) {
        sleep(static_cast<unsigned>(times.attempt_spacing));
      }
      pmap service = probe_mount_service(
          negotiation.mountd_address, static_cast<u_long>(settings.mountprog),
          static_cast<u_long>(settings.mountvers), settings.tcp ? PROTOCOL_TCP : PROTOCOL_UDP,
          static_cast<u_long>(settings.mountport), negotiation.record_version);
      negotiation.mountd_address.sin_port = htons(static_cast<std::uint16_t>(service.pm_port));
      // Only a foreground attempt reports RPC errors; background cycles stay quiet about them.
      const bool report = !in_background && last_failure == 0;
      MountClient client = open_mount_client(negotiation.mountd_address, service, times);
      if (client.get() == nullptr) {
        if (report) {
          use_caller_locale();
          rpc().clnt_pcreateerror("mount");
        }
        last_failure = cycle_start;
      } else {
        MountReply reply;
        std::memset(&reply, 0, sizeof(reply));
        dirpath directory = negotiation.dir.data();
        // The same filter must later free the reply, because it knows which union member was
        // decoded.
        xdrproc_t reply_filter = service.pm_vers == 3
                                     ? reinterpret_cast<xdrproc_t>(xdr_mountres3)
                                     : reinterpret_cast<xdrproc_t>(xdr_fhstatus);
        timeval total{times.call_timeout, 0};
        clnt_stat result = clnt_call(client.get(), MOUNTPROC_MNT,
                                     reinterpret_cast<xdrproc_t>(xdr_dirpath),
                                     reinterpret_cast<char*>(&directory), reply_filter,
                                     reinterpret_cast<char*>(&reply), total);
        if (result == RPC_SUCCESS) {
          // MOUNT versions 1 and 2 both return version 2 handles, so both map to NFS 2, and MOUNT
          // 3 maps to NFS 3.
          int nfs_version = service.pm_vers >= 2 ? static_cast<int>(service.pm_vers) : 2;
          if (nfs_version > 3) nfs_version = 3;
          NfsResult taken = take_handle(negotiation, nfs_version, reply, record);
          // take_handle has copied the handle into the record, so the decoder's allocations can
          // go, whether or not the server granted the mount.
          clnt_freeres(client.get(), reply_filter, reinterpret_cast<char*>(&reply));
          // A refusal by the server is final, even in the background; only a failed connection or
          // call is tried again.
          if (!taken.ok()) return taken;
          return complete_record(negotiation, nfs_version, record);
        }
        if (report) {
          use_caller_locale();
          rpc().clnt_perror(client.get(), "mount");
        }
        last_failure = cycle_start;
      }
    }
    // Without bg there is a single attempt, whatever retry says.
    if (!settings.bg) return NfsResult::failed();
    if (!in_background) {
      // Remembering the host lets the shortcut at the top answer for its later bg mounts.
      backgrounded_host = negotiation.host;
      return settings.retry > 0 ? NfsResult::retry_in_background() : NfsResult::failed();
    }
    cycle_start = std::time(nullptr);
    if (cycle_start >= deadline) return NfsResult::failed();
  }
}

}  // namespace tarnwick
