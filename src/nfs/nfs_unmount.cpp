// SPDX-License-Identifier: MIT
#include "nfs/nfs_unmount.h"

#include <arpa/inet.h>
#include <rpc/pmap_prot.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "nfs/mount_client.h"
#include "nfs/mount_xdr.h"
#include "nfs/nfs_options.h"
#include "nfs/rpc_client.h"
#include "nfs/rpc_library.h"
#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

using Clock = std::chrono::steady_clock;

// Retransmissions over UDP come this often: the whole notice has only a
// few seconds.
constexpr int NOTICE_RETRANSMIT_SECONDS = 1;

// What is left of the time allowed, at least 1 ms once anything is left.
int left_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

timeval as_timeval(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

// The port the server's portmapper gives for MOUNT `version` over
// `protocol`, asked within the time left: 0 when it has none registered or
// did not answer (`why` then says which).
u_long ask_portmapper(const sockaddr_in& server, u_long version, u_long protocol,
                      Clock::time_point deadline, std::string& why) {
  sockaddr_in portmapper = server;
  portmapper.sin_port = htons(PMAPPORT);
  int socket_fd = RPC_ANYSOCK;
  CLIENT* client = rpc().clntudp_create(&portmapper, PMAPPROG, PMAPVERS,
                                        timeval{NOTICE_RETRANSMIT_SECONDS, 0}, &socket_fd);
  if (client == nullptr) {
    why = rpc().clnt_sperrno(rpc().__rpc_createerr()->cf_stat);
    return 0;
  }
  MountClient holder(client);
  pmap asked{MOUNT_PROGRAM_NUMBER, version, protocol, 0};
  u_int port = 0;
  clnt_stat result = clnt_call(client, PMAPPROC_GETPORT, reinterpret_cast<xdrproc_t>(rpc().xdr_pmap),
                               reinterpret_cast<char*>(&asked),
                               reinterpret_cast<xdrproc_t>(rpc().xdr_u_int),
                               reinterpret_cast<char*>(&port), as_timeval(left_ms(deadline)));
  if (result != RPC_SUCCESS) {
    why = rpc().clnt_sperrno(result);
    return 0;
  }
  if (port == 0 || port > 0xffff) {
    char text[128];
    std::snprintf(text, sizeof text, _("MOUNT version %lu is not registered"), version);
    why = text;
    return 0;
  }
  return port;
}

// One UMNT call of `version` at `port`; absent when the server answered.
std::optional<std::string> call_umnt(const NfsUnmountNotice& notice, u_long version, u_long port,
                                     Clock::time_point deadline) {
  pmap service{MOUNT_PROGRAM_NUMBER, version, notice.protocol, port};
  sockaddr_in address = notice.server;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  NfsTimes times;
  times.udp_retransmit = NOTICE_RETRANSMIT_SECONDS;
  MountClient client = notice.protocol == IPPROTO_TCP
                           ? open_mount_client_within(address, service, left_ms(deadline))
                           : open_mount_client(address, service, times);
  if (client.get() == nullptr) {
    if (notice.protocol == IPPROTO_TCP) return std::string(system_error_text(errno));
    return std::string(rpc().clnt_sperrno(rpc().__rpc_createerr()->cf_stat));
  }
  std::string dir = notice.dir;
  dirpath path = dir.data();
  clnt_stat result = clnt_call(client.get(), MOUNTPROC_UMNT,
                               reinterpret_cast<xdrproc_t>(xdr_dirpath),
                               reinterpret_cast<char*>(&path),
                               reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(rpc().xdr_void)), nullptr,
                               as_timeval(left_ms(deadline)));
  if (result == RPC_SUCCESS) return std::nullopt;
  return std::string(rpc().clnt_sperrno(result));
}

std::optional<u_long> number_option(std::string_view options, std::string_view name) {
  std::optional<u_long> value;
  std::string prefix = std::string(name) + "=";
  for_each_item(options, ',', [&](std::string_view item) {
    if (!starts_with(item, prefix) || item.size() == prefix.size()) return;
    std::string text(item.substr(prefix.size()));
    char* end = nullptr;
    unsigned long number = std::strtoul(text.c_str(), &end, 10);
    if (end != nullptr && *end == '\0') value = number;
  });
  return value;
}

}  // namespace

std::optional<NfsUnmountNotice> nfs_unmount_notice(std::string_view type, std::string_view spec,
                                                   std::string_view options) {
  if (type != "nfs") return std::nullopt;
  std::size_t colon = spec.find(':');
  if (colon == std::string_view::npos || colon + 1 >= spec.size()) return std::nullopt;
  NfsUnmountNotice notice;
  notice.dir = std::string(spec.substr(colon + 1));
  std::optional<std::string> address = option_value(options, "addr");
  std::optional<std::string> protocol = option_value(options, "mountproto");
  if (!address || inet_aton(address->c_str(), &notice.server.sin_addr) == 0) return std::nullopt;
  notice.server.sin_family = AF_INET;
  if (protocol && *protocol == "tcp") notice.protocol = IPPROTO_TCP;
  if (std::optional<u_long> version = number_option(options, "mountvers"))
    notice.versions = {*version};
  else
    notice.versions = {3, 1};
  if (std::optional<u_long> port = number_option(options, "mountport"); port && *port <= 0xffff)
    notice.port = *port;
  return notice;
}

std::optional<std::string> send_unmount_notice(const NfsUnmountNotice& notice, int within_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(within_ms);
  if (std::optional<std::string> missing = try_load_rpc_library()) return missing;
  std::string why = _("no time left");
  for (u_long version : notice.versions) {
    if (left_ms(deadline) == 0) break;
    u_long port = notice.port;
    if (port == 0) port = ask_portmapper(notice.server, version, notice.protocol, deadline, why);
    if (port == 0) continue;
    std::optional<std::string> failure = call_umnt(notice, version, port, deadline);
    if (!failure) return std::nullopt;
    why = *failure;
  }
  return why;
}

}  // namespace tarnwick
