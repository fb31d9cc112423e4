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
#include "nfs/server_spec.h"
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
  // The steady clock does not jump when the system time is changed. Fractions of a millisecond are
  // cut off, and a deadline already passed gives 0 instead of a negative count, so the result can
  // be used as a timeout.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// The remainder is scaled to microseconds: 2500 ms becomes 2 s and 500000 us.
timeval as_timeval(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

// The port of a universal address ("fd00::2.2.119": the port's two bytes
// last), or 0.
u_long universal_address_port(std::string_view text) {
  std::size_t low_dot = text.rfind('.');
  // A dot at index 0 is refused as well: no high byte could stand before it, and low_dot - 1 would
  // wrap around in the search below.
  if (low_dot == std::string_view::npos || low_dot == 0) return 0;
  std::size_t high_dot = text.rfind('.', low_dot - 1);
  if (high_dot == std::string_view::npos) return 0;
  // Reads one decimal byte, 0 to 255. Other text gives -1, which keeps it apart from a genuine 0;
  // the limit of three digits also keeps the sum from overflowing.
  auto byte = [](std::string_view digits) -> long {
    if (digits.empty() || digits.size() > 3) return -1;
    long value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return -1;
      value = value * 10 + (c - '0');
    }
    return value <= 255 ? value : -1;
  };
  long high = byte(text.substr(high_dot + 1, low_dot - high_dot - 1));
  long low = byte(text.substr(low_dot + 1));
  if (high < 0 || low < 0) return 0;
  // For "fd00::2.2.119" the high byte is 2 and the low byte 119, so the port is 2 * 256 + 119 =
  // 631.
  return static_cast<u_long>(high * 256 + low);
}

// `port` when a server can listen on it; otherwise 0, with `why` saying
// that MOUNT `version` is not registered.
u_long registered_port(u_long port, u_long version, std::string& why) {
  // A larger number would lose its upper bits in the 16-bit port field of a socket address. `why`
  // is left untouched on success.
  if (port != 0 && port <= 0xffff) return port;
  char text[128];
  std::snprintf(text, sizeof text, _("MOUNT version %lu is not registered"), version);
  why = text;
  return 0;
}

// The port of MOUNT `version` over `protocol` from rpcbind's GETADDR
// (version 3), which serves IPv6 where the portmapper's GETPORT does not.
u_long ask_rpcbind(const ServerAddress& server, u_long version, u_long protocol,
                   Clock::time_point deadline, std::string& why) {
  // rpcbind listens on the portmapper's port, so a copy of the server address gets that port. The
  // query itself goes over UDP whatever `protocol` is; that only picks the netid asked about.
  ServerAddress rpcbind = server;
  rpcbind.set_port(PMAPPORT);
  MountClient client = open_rpc_client(rpcbind, RPCBPROG, RPCBVERS, IPPROTO_UDP, left_ms(deadline));
  if (client.get() == nullptr) {
    why = system_error_text(errno);
    return 0;
  }
  std::string netid = protocol == IPPROTO_TCP ? "tcp6" : "udp6";
  std::string empty;
  // The request holds bare pointers into netid and empty, so both strings must outlive the call
  // below.
  rpcb asked{MOUNT_PROGRAM_NUMBER, static_cast<rpcvers_t>(version), netid.data(), empty.data(),
             empty.data()};
  // Starting from null makes the XDR decoder allocate the reply string. clnt_freeres releases it,
  // so the port has to be read out before that.
  char* address = nullptr;
  clnt_stat result = clnt_call(client.get(), RPCBPROC_GETADDR,
                               reinterpret_cast<xdrproc_t>(rpc().xdr_rpcb),
                               reinterpret_cast<char*>(&asked),
                               reinterpret_cast<xdrproc_t>(rpc().xdr_wrapstring),
                               reinterpret_cast<char*>(&address), as_timeval(left_ms(deadline)));
  if (result != RPC_SUCCESS) {
    why = rpc().clnt_sperrno(result);
    return 0;
  }
  u_long port = address != nullptr ? universal_address_port(address) : 0;
  clnt_freeres(client.get(), reinterpret_cast<xdrproc_t>(rpc().xdr_wrapstring),
               reinterpret_cast<char*>(&address));
  return registered_port(port, version, why);
}

// The port the server's portmapper gives for MOUNT `version` over
// `protocol`, asked within the time left: 0 when it has none registered or
// did not answer (`why` then says which).
u_long ask_portmapper(const ServerAddress& server, u_long version, u_long protocol,
                      Clock::time_point deadline, std::string& why) {
  // This branch has to come first, because the rest works on an IPv4 socket address.
  if (server.family() == AF_INET6) return ask_rpcbind(server, version, protocol, deadline, why);
  sockaddr_in portmapper = server.ipv4();
  portmapper.sin_port = htons(PMAPPORT);
  // RPC_ANYSOCK makes clntudp_create open a socket of its own.
  int socket_fd = RPC_ANYSOCK;
  CLIENT* client = rpc().clntudp_create(&portmapper, PMAPPROG, PMAPVERS,
                                        timeval{NOTICE_RETRANSMIT_SECONDS, 0}, &socket_fd);
  if (client == nullptr) {
    // Without a client there is no call status; the library keeps the reason for a failed creation
    // in its rpc_createerr record.
    why = rpc().clnt_sperrno(rpc().__rpc_createerr()->cf_stat);
    return 0;
  }
  MountClient holder(client);
  // GETPORT looks up program, version and protocol; the port field of the request is ignored,
  // hence 0.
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
  return registered_port(port, version, why);
}

// One UMNT call of `version` at `port`; absent when the server answered.
std::optional<std::string> call_umnt(const NfsUnmountNotice& notice, u_long version, u_long port,
                                     Clock::time_point deadline) {
  pmap service{MOUNT_PROGRAM_NUMBER, version, notice.protocol, port};
  sockaddr_in address = notice.server.ipv4();
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  NfsTimes times;
  times.udp_retransmit = NOTICE_RETRANSMIT_SECONDS;
  ServerAddress address6 = notice.server;
  address6.set_port(static_cast<std::uint16_t>(port));
  const bool ipv6 = notice.server.family() == AF_INET6;
  // IPv6 uses one opener for both protocols. Over IPv4, TCP gets the time left, as connecting can
  // itself block, while UDP gets the short retransmission interval set in `times`.
  MountClient client =
      ipv6 ? open_rpc_client(address6, MOUNT_PROGRAM_NUMBER, version, notice.protocol,
                             left_ms(deadline))
      : notice.protocol == IPPROTO_TCP ? open_mount_client_within(address, service, left_ms(deadline))
                                       : open_mount_client(address, service, times);
  if (client.get() == nullptr) {
    // The reason must be read where the opener used above leaves it: errno for IPv6 and TCP,
    // rpc_createerr for IPv4 UDP.
    if (ipv6 || notice.protocol == IPPROTO_TCP) return std::string(system_error_text(errno));
    return std::string(rpc().clnt_sperrno(rpc().__rpc_createerr()->cf_stat));
  }
  // dirpath is a pointer to non-const char and the notice is const, so the call encodes a local
  // copy.
  std::string dir = notice.dir;
  dirpath path = dir.data();
  // The UMNT reply carries no data, so it is decoded with xdr_void into a null result. RPC_SUCCESS
  // therefore says that the server answered, and nothing more.
  clnt_stat result = clnt_call(client.get(), MOUNTPROC_UMNT,
                               reinterpret_cast<xdrproc_t>(xdr_dirpath),
                               reinterpret_cast<char*>(&path),
                               reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(rpc().xdr_void)), nullptr,
                               as_timeval(left_ms(deadline)));
  if (result == RPC_SUCCESS) return std::nullopt;
  return std::string(rpc().clnt_sperrno(result));
}

// The last usable value wins. An empty value, or one with text after the digits, is skipped and
// leaves the earlier one standing: "mountport=635,mountport=x" gives 635.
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
  // Either spelling is enough to rule the mount out, and comparing only the start covers "4" as
  // well as "4.1".
  for (std::string_view name : {"vers", "nfsvers"}) {
    std::optional<std::string> version = option_value(options, name);
    if (version && starts_with(*version, "4")) return std::nullopt;
  }
  SpecParse parse = parse_server_spec(spec);
  if (!parse.spec || parse.spec->dir.empty()) return std::nullopt;
  NfsUnmountNotice notice;
  notice.dir = parse.spec->dir;
  std::optional<std::string> address = option_value(options, "addr");
  std::optional<std::string> protocol = option_value(options, "mountproto");
  // The server is taken from addr= alone. The host part of the spec is not used, so no name has to
  // be looked up during an unmount.
  if (!address) return std::nullopt;
  std::optional<ServerAddress> server = parse_address_text(*address);
  if (!server) return std::nullopt;
  notice.server = *server;
  if (protocol && *protocol == "tcp") notice.protocol = IPPROTO_TCP;
  // An explicit mountvers= is the only version tried; without it version 3 goes first and 1 is the
  // fallback.
  if (std::optional<u_long> version = number_option(options, "mountvers"))
    notice.versions = {*version};
  else
    notice.versions = {3, 1};
  // A port out of range, such as 70000, is ignored. notice.port then stays 0 and
  // send_unmount_notice asks the portmapper.
  if (std::optional<u_long> port = number_option(options, "mountport"); port && *port <= 0xffff)
    notice.port = *port;
  return notice;
}

std::optional<std::string> send_unmount_notice(const NfsUnmountNotice& notice, int within_ms) {
  // The deadline is fixed once, before the library is loaded, so loading, port lookups and calls
  // for all versions draw on the same time. If version 3 uses up 2000 of 3000 ms, version 1 has
  // 1000 left.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(within_ms);
  if (std::optional<std::string> missing = try_load_rpc_library()) return missing;
  // Returned as it is only when the time runs out before the first version is tried. Afterwards it
  // holds the latest failure, also when the loop stops for lack of time.
  std::string why = _("no time left");
  for (u_long version : notice.versions) {
    if (left_ms(deadline) == 0) break;
    u_long port = notice.port;
    if (port == 0) port = ask_portmapper(notice.server, version, notice.protocol, deadline, why);
    // ask_portmapper has already put the reason in `why`; the next version may still be
    // registered.
    if (port == 0) continue;
    std::optional<std::string> failure = call_umnt(notice, version, port, deadline);
    // One answer is enough, so version 1 is not tried once version 3 has succeeded.
    if (!failure) return std::nullopt;
    why = *failure;
  }
  return why;
}

}  // namespace tarnwick
