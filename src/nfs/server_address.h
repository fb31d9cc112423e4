// SPDX-License-Identifier: MIT
// The addresses of an NFS server, IPv4 and IPv6 alike: the resolver's list
// for a host, the text the kernel takes and shows as "addr=", and this
// machine's own address toward a server.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// One socket address of either family; the port is whatever the caller sets.
struct ServerAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  void set_port(std::uint16_t port);
  // The IPv4 socket address (family AF_INET only).
  sockaddr_in ipv4() const;
};

// The address family a proto= value asks for: AF_INET6 for "tcp6", "udp6"
// and "rdma6", AF_UNSPEC for anything else (a plain "tcp" reaches either).
int family_for_protocol(std::string_view protocol);

// The addresses of `host` in the resolver's order (getaddrinfo: AAAA and A
// records, or a numeric literal of either family with an IPv6 zone), of
// `family` only unless that is AF_UNSPEC, each once. Empty when there is
// none; `why` then holds the resolver's reason.
std::vector<ServerAddress> resolve_server(const std::string& host, int family, std::string& why);

// An address as the kernel's text options take it and its mount options
// show it: dotted IPv4, the compressed IPv6 form, and for an address with
// a scope (link-local) "%" and the interface number.
std::string kernel_address_text(const ServerAddress& address);

// The reverse, for addresses read back from a mount's record: dotted IPv4,
// or IPv6 with an optional "%zone" (an interface number, or a name this
// machine knows). Absent for anything else; the port is 0.
std::optional<ServerAddress> parse_address_text(std::string_view text);

// This machine's address toward `server`: the local end of a UDP socket
// connected to it (nothing is sent), without a scope. Absent, errno set,
// when there is no route.
std::optional<std::string> local_address_toward(const ServerAddress& server);

}  // namespace tarnwick
