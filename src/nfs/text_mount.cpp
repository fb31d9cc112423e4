// SPDX-License-Identifier: MIT
#include "nfs/text_mount.h"

#include <cerrno>
#include <cstdio>

#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

// Plans an NFS mount and then renders each attempt as option text. plan_nfs_text_mount does the
// work that can fail once: it parses the spec, splits the options, lists the versions and resolves
// the names. nfs_text_call takes one version and one address from that plan without changing it,
// so a caller can go through the combinations in any order.
inline constexpr std::size_t HOST_DIR_LIMIT = 1024;

}  // namespace

std::optional<NfsTextPlan> plan_nfs_text_mount(const std::string& spec, std::string_view type,
                                               const std::optional<std::string>& options,
                                               bool lenient) {
  if (spec.size() >= HOST_DIR_LIMIT) {
    std::fputs(_("mount: excessively long host:dir argument\n"), stderr);
    return std::nullopt;
  }
  SpecParse parse = parse_server_spec(spec);
  // Tested before the missing spec, because this problem leaves the spec absent too and would
  // otherwise get the general message.
  if (parse.problem == SpecProblem::bad_ipv6_literal) {
    std::fprintf(stderr, _("mount: bad IPv6 address in %s\n"), spec.c_str());
    return std::nullopt;
  }
  if (!parse.spec) {
    std::fputs(_("mount: directory to mount not in host:dir format\n"), stderr);
    return std::nullopt;
  }
  if (parse.spec->several_hosts)
    std::fputs(_("mount: warning: multiple hostnames not supported\n"), stderr);

  NfsTextPlan plan;
  plan.spec = std::move(*parse.spec);
  plan.written = options;
  plan.lenient = lenient;
  plan.options = split_nfs_text_options(options.value_or(""));
  // Needs the split options, since vers= and minorversion= narrow the list. It holds at least one
  // version.
  plan.versions = version_candidates(type, plan.options);
  std::string why;
  plan.addresses =
      resolve_server(plan.spec.host, family_for_protocol(plan.options.protocol.value_or("")), why);
  if (plan.addresses.empty()) {
    std::fprintf(stderr, _("mount: can't get address for %s\n"), plan.spec.host.c_str());
    return std::nullopt;
  }
  // A mountaddr= given by the user wins, and mounthost= is then not looked up. The lookup takes
  // either family, whatever proto= says, and uses the first address found.
  if (plan.options.mount_host && !plan.options.mount_address_given) {
    std::vector<ServerAddress> found = resolve_server(*plan.options.mount_host, AF_UNSPEC, why);
    if (found.empty()) {
      std::fprintf(stderr, _("mount: can't get address for %s\n"),
                   plan.options.mount_host->c_str());
      return std::nullopt;
    }
    plan.mount_address = kernel_address_text(found.front());
  }
  return plan;
}

NfsTextCall nfs_text_call(const NfsTextPlan& plan, std::size_t version, std::size_t address) {
  // at() throws std::out_of_range for an index beyond the plan.
  const ServerAddress& server = plan.addresses.at(address);
  // The client address starts out absent; only version 4 without a clientaddr= of the user's gets
  // one below.
  ResolvedNfsTarget target{plan.versions.at(version), kernel_address_text(server), std::nullopt,
                           plan.mount_address, server.family() == AF_INET6, plan.lenient};
  // Without a route the kernel finds no address either; it then picks its own.
  if (target.version.major == 4 && !plan.options.client_address_given)
    target.client_address = local_address_toward(server);
  return NfsTextCall{nfs_kernel_options(plan.options, target),
                     nfs_recorded_options(plan.written, plan.options, target), target.version};
}

std::string nfs_remount_options(std::string_view options) {
  std::string kept;
  for_each_item(options, ',', [&](std::string_view item) {
    // The return skips just this item: "rw,bg,retry=5,hard" becomes "rw,hard".
    if (item == "bg" || item == "fg" || item == "nobg" || item == "nofg" ||
        starts_with(item, "retry="))
      return;
    if (!kept.empty()) kept += ',';
    kept += item;
  });
  return kept;
}

bool server_not_answering(int error_number) {
  // ECONNREFUSED counts although the host replied, as nothing was listening on the port. Other
  // errors, EACCES for one, give false.
  return error_number == ETIMEDOUT || error_number == ECONNREFUSED ||
         error_number == EHOSTUNREACH || error_number == ENETUNREACH ||
         error_number == EHOSTDOWN;
}

}  // namespace tarnwick
