// SPDX-License-Identifier: MIT
// Preparing an NFS mount for a kernel that reads NFS options as text: the
// spec taken apart, the server's addresses, and for each version and
// address in turn the option text of the kernel call and of the record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nfs/server_address.h"
#include "nfs/server_spec.h"
#include "nfs/text_options.h"

namespace tarnwick {

// What one mount request offers the kernel, worked out once per attempt.
struct NfsTextPlan {
  ServerSpec spec;
  std::optional<std::string> written;  // the options as given
  NfsTextOptions options;
  std::vector<ServerAddress> addresses;  // in the resolver's order
  std::vector<NfsVersion> versions;      // in the order they are offered
  std::optional<std::string> mount_address;  // mountaddr= from mounthost=
  bool lenient = false;  // -s
};

// Reads `spec` ("host:dir", "[IPv6]:dir", "[IPv6%zone]:dir") and `options`
// for a mount of `type` ("nfs" or "nfs4") and resolves the server (and
// mounthost=); `lenient` (-s) lets the kernel pass over options it does not
// know. Absent after printing why: the spec's form, or a host without an
// address.
std::optional<NfsTextPlan> plan_nfs_text_mount(const std::string& spec, std::string_view type,
                                               const std::optional<std::string>& options,
                                               bool lenient);

// One kernel call of the plan: the option text for the kernel and the
// options the record keeps.
struct NfsTextCall {
  std::string kernel_options;
  std::string recorded_options;
  NfsVersion version;
};

// The call offering versions[version] at addresses[address] (both in
// range). NFSv4 gets clientaddr=, this machine's address toward that
// server, unless the options name one.
NfsTextCall nfs_text_call(const NfsTextPlan& plan, std::size_t version, std::size_t address);

// The options of a remount as the kernel takes them: `options` without the
// command's own items (bg, fg, retry=), which the kernel would refuse.
std::string nfs_remount_options(std::string_view options);

// True for the errors of a server that did not answer, after which a bg
// mount goes on trying in the background.
bool server_not_answering(int error_number);

}  // namespace tarnwick
