// SPDX-License-Identifier: MIT
#include "nfs/server_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "nfs/server_spec.h"
#include "support/handles.h"
#include "support/text.h"

namespace tarnwick {

namespace {

// The kernel's own NFS port: a connected UDP socket needs some port, and
// this one reaches the server the same way its NFS traffic will.
constexpr std::uint16_t NFS_PORT = 2049;

// Turns host names and address text into ServerAddress values, writes them back as mount option
// text, and finds this machine's own address toward a server. The family inside the zero-filled
// storage decides how the bytes are read, and `length` how many of them count, here in the
// comparison too. Resolved and parsed addresses carry port 0, so a caller sets the port before
// connecting. parse_address_text reads back the IPv4 and IPv6 forms that kernel_address_text
// writes.
bool same_address(const ServerAddress& a, const ServerAddress& b) {
  return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

}  // namespace

void ServerAddress::set_port(std::uint16_t port) {
  // The port comes in host byte order and is stored in network order. An address of neither family
  // is left as it is.
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
}

sockaddr_in ServerAddress::ipv4() const {
  sockaddr_in in{};
  // For another family the result stays all zero, its family included.
  if (family() == AF_INET) std::memcpy(&in, &storage, sizeof in);
  return in;
}

int family_for_protocol(std::string_view protocol) {
  // Only the last character counts: "tcp6" gives AF_INET6, "tcp" gives AF_UNSPEC. The empty check
  // comes first because back() needs a character.
  return !protocol.empty() && protocol.back() == '6' ? AF_INET6 : AF_UNSPEC;
}

std::vector<ServerAddress> resolve_server(const std::string& host, int family, std::string& why) {
  std::vector<ServerAddress> found;
  addrinfo hints{};
  hints.ai_family = family;
  // One entry per address: the transport is chosen by the kernel.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int status = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (status != 0) {
    why = gai_strerror(status);
    return found;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // With AF_UNSPEC the resolver may return other families, which the rest of this code cannot
    // read.
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ServerAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    // Cleared before the comparison, so that entries differing only in port count as one.
    address.set_port(0);
    bool seen = false;
    // The first of several equal addresses stays, which keeps the resolver's order.
    for (const ServerAddress& earlier : found) seen |= same_address(earlier, address);
    if (!seen) found.push_back(address);
  }
  freeaddrinfo(list);
  // The resolver can succeed and still leave nothing after the filters above; the caller then
  // needs a reason as well.
  if (found.empty()) why = gai_strerror(EAI_NONAME);
  return found;
}

std::string kernel_address_text(const ServerAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
    // If the conversion fails, the unspecified address stands in for the text, so the caller still
    // gets a well-formed one.
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return "0.0.0.0";
    return text;
  }
  if (address.family() != AF_INET6) return "";
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return "::";
  // Scope 0 means no zone. With scope 2, fe80::1 becomes "fe80::1%2".
  if (in6->sin6_scope_id == 0) return text;
  return concat({text, "%", std::to_string(in6->sin6_scope_id)});
}

std::optional<ServerAddress> parse_address_text(std::string_view text) {
  ServerAddress address;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string whole(text);
  auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (inet_pton(AF_INET, whole.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    address.length = sizeof(sockaddr_in);
    return address;
  }
  // Without a '%' this is npos and `bare` is the whole text; "fe80::1%eth0" gives "fe80::1" and
  // the zone "eth0".
  std::size_t percent = text.find('%');
  const std::string bare(text.substr(0, percent));
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET6, bare.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
  in6->sin6_family = AF_INET6;
  address.length = sizeof(sockaddr_in6);
  if (percent == std::string_view::npos) return address;
  std::string_view zone = text.substr(percent + 1);
  if (!well_formed_zone(zone)) return std::nullopt;
  const std::string zone_text(zone);
  char* end = nullptr;
  unsigned long number = std::strtoul(zone_text.c_str(), &end, 10);
  // A zone that is a number up to the last character is the scope itself, as "2" is. Anything
  // else, such as "eth0", is looked up as an interface of this machine, and an unknown name
  // refuses the whole address.
  if (end != nullptr && *end == '\0' && number <= 0xffffffffUL) {
    in6->sin6_scope_id = static_cast<std::uint32_t>(number);
  } else {
    in6->sin6_scope_id = if_nametoindex(zone_text.c_str());
    if (in6->sin6_scope_id == 0) return std::nullopt;
  }
  return address;
}

std::optional<std::string> local_address_toward(const ServerAddress& server) {
  ServerAddress target = server;
  target.set_port(NFS_PORT);
  UniqueFd probe(socket(target.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return std::nullopt;
  // Connecting a datagram socket only makes the kernel choose a route and with it the local
  // address, which getsockname then reads.
  if (connect(probe.get(), target.get(), target.length) != 0) return std::nullopt;
  ServerAddress local;
  // Goes in as the room available and comes back as the size of the address.
  local.length = sizeof local.storage;
  if (getsockname(probe.get(), local.get(), &local.length) != 0) return std::nullopt;
  // The client address names this machine to the server; a scope number
  // means nothing there.
  if (local.family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&local.storage)->sin6_scope_id = 0;
  return kernel_address_text(local);
}

}  // namespace tarnwick
