// SPDX-License-Identifier: MIT
// The server part of an NFS spec as administrators write it: "host:/dir",
// "[IPv6 address]:/dir" and "[IPv6 address%zone]:/dir".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// What is wrong with a spec that names no server and directory.
enum class SpecProblem {
  none,
  not_host_dir,     // no ':' after the host, or nothing before it
  bad_ipv6_literal, // a bracketed host that is no IPv6 address (zone included)
};

// A spec taken apart. `host` is the name or address without brackets, a
// zone kept ("fe80::1%eth0"); `dir` is everything after the separating
// colon, further colons included.
struct ServerSpec {
  std::string host;
  std::string dir;
  bool bracketed = false;      // written as "[...]:"
  bool several_hosts = false;  // "a,b:/dir": cut at the first comma
};

struct SpecParse {
  std::optional<ServerSpec> spec;
  SpecProblem problem = SpecProblem::none;
};

// Takes `text` apart without printing anything. A bracketed host must be an
// IPv6 literal, optionally with "%zone" (an interface name or number of at
// most 15 letters, digits, '.', '-' or '_'), followed at once by ':'.
SpecParse parse_server_spec(std::string_view text);

// True for an interface name or number as a zone may give it.
bool well_formed_zone(std::string_view zone);

}  // namespace tarnwick
