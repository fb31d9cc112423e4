// SPDX-License-Identifier: MIT
// The text path's parsers over untrusted text: the spec forms (host:dir,
// bracketed IPv6 with zones), the option split with its version choice, and
// the address text read back from a mount's record.
//
// The first byte picks the type ("nfs" or "nfs4"); the rest is split at its
// first NUL into the spec and the option string, and the spec is also read
// as an address text. Checked besides the sanitizers: a spec taken apart
// puts its pieces back together; the split loses no item and keeps the
// order; the candidates are never empty and a pinned version is offered
// alone; an address that parses prints as text that parses to the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "nfs/server_address.h"
#include "nfs/server_spec.h"
#include "nfs/text_options.h"
#include "support/text.h"

namespace {

using namespace tarnwick;
using fuzz::check;

void check_spec(const std::string& text) {
  SpecParse parse = parse_server_spec(text);
  check(parse.spec.has_value() == (parse.problem == SpecProblem::none));
  if (!parse.spec) return;
  const ServerSpec& spec = *parse.spec;
  if (spec.bracketed) {
    check(text == "[" + spec.host + "]:" + spec.dir);
    check(spec.host.find(']') == std::string::npos);
  } else {
    check(spec.host.find(':') == std::string::npos && spec.host.find(',') == std::string::npos);
    check(text.size() >= spec.host.size() + 1 + spec.dir.size());
    check(text.compare(text.size() - spec.dir.size(), spec.dir.size(), spec.dir) == 0);
    check(text.compare(0, spec.host.size(), spec.host) == 0);
  }
}

void check_options(const std::string& type, const std::string& options) {
  NfsTextOptions split = split_nfs_text_options(options);
  // Every kept item is a nonempty item of the input, in the input's order.
  std::size_t at = 0;
  for (const std::string& item : split.items) {
    check(!item.empty() && item.find(',') == std::string::npos);
    std::size_t found = options.find(item, at);
    check(found != std::string::npos);
    at = found + item.size();
  }
  std::vector<NfsVersion> candidates = version_candidates(type, split);
  check(!candidates.empty() && candidates.size() <= 4);
  if (!version_negotiated(split) && candidates.size() > 1)
    for (const NfsVersion& version : candidates) check(version.major == 4);
  ResolvedNfsTarget target{candidates.front(), "10.0.0.1", std::nullopt, std::nullopt};
  std::string text = nfs_kernel_options(split, target);
  check(text.find("addr=10.0.0.1") != std::string::npos);
}

void check_address(const std::string& text) {
  std::optional<ServerAddress> parsed = parse_address_text(text);
  if (!parsed) return;
  std::string shown = kernel_address_text(*parsed);
  std::optional<ServerAddress> again = parse_address_text(shown);
  check(again.has_value());
  check(again->length == parsed->length);
  check(std::memcmp(&again->storage, &parsed->storage, parsed->length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  std::string type = input.byte() % 2 ? "nfs4" : "nfs";
  std::string rest = input.rest();
  std::size_t nul = rest.find('\0');
  std::string spec = rest.substr(0, nul);
  std::string options = nul == std::string::npos ? "" : rest.substr(nul + 1);
  check_spec(spec);
  check_address(spec);
  check_options(type, options);
  return 0;
}
