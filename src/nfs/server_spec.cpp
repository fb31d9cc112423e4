// SPDX-License-Identifier: MIT
#include "nfs/server_spec.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cctype>

namespace tarnwick {

namespace {

// Splits an NFS spec into host and directory, or reports which problem stopped it, leaving
// messages and name lookup to the caller. A leading '[' selects the bracketed form, whose inner
// colons belong to the address; otherwise the first colon separates the two parts.
SpecParse refused(SpecProblem problem) { return SpecParse{std::nullopt, problem}; }

bool ipv6_literal(std::string_view text) {
  std::string_view address = text.substr(0, text.find('%'));
  // The sizes differ only when there is a '%', so "fe80::1%" is refused for its empty zone while
  // "fe80::1" needs none.
  if (address.size() != text.size() && !well_formed_zone(text.substr(address.size() + 1)))
    return false;
  in6_addr parsed{};
  return inet_pton(AF_INET6, std::string(address).c_str(), &parsed) == 1;
}

}  // namespace

bool well_formed_zone(std::string_view zone) {
  // IFNAMSIZ counts the terminating null, so 15 characters is the longest zone.
  if (zone.empty() || zone.size() >= IFNAMSIZ) return false;
  for (unsigned char c : zone)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

SpecParse parse_server_spec(std::string_view text) {
  ServerSpec spec;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return refused(SpecProblem::not_host_dir);
    if (close + 1 >= text.size() || text[close + 1] != ':')
      return refused(SpecProblem::not_host_dir);
    // In "[::1]:/srv" the bracket closes at 4, so the host is the 3 characters from 1 and the
    // directory starts at 6.
    std::string_view inside = text.substr(1, close - 1);
    if (!ipv6_literal(inside)) return refused(SpecProblem::bad_ipv6_literal);
    spec.host.assign(inside);
    spec.dir.assign(text.substr(close + 2));
    spec.bracketed = true;
    return SpecParse{std::move(spec), SpecProblem::none};
  }
  // An IPv6 address without brackets is cut at its own first colon: "fe80::1:/srv" gives the host
  // "fe80".
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return refused(SpecProblem::not_host_dir);
  std::string_view host = text.substr(0, colon);
  std::size_t comma = host.find(',');
  if (comma != std::string_view::npos) {
    host = host.substr(0, comma);
    spec.several_hosts = true;
  }
  spec.host.assign(host);
  spec.dir.assign(text.substr(colon + 1));
  return SpecParse{std::move(spec), SpecProblem::none};
}

}  // namespace tarnwick
