// SPDX-License-Identifier: MIT
#include "nfs/nfs_mount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "nfs/host_address.h"
#include "nfs/kernel_release.h"
#include "nfs/kernel_records.h"
#include "nfs/mount_client.h"
#include "nfs/nfs_options.h"
#include "nfs/rpc_library.h"
#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

inline constexpr std::size_t HOST_DIR_LIMIT = 1024;

}  // namespace

PreparedNfsMount::~PreparedNfsMount() {
  if (record.fd > 0) ::close(record.fd);
}

bool prepare_nfs_target(const std::string& spec, MountFlags flags,
                        std::optional<std::string>& options, std::string& old_options,
                        PreparedNfsMount& prepared) {
  if (spec.size() >= HOST_DIR_LIMIT) {
    std::fputs(_("mount: excessively long host:dir argument\n"), stderr);
    return false;
  }
  if (!split_host_dir(spec, prepared.host, prepared.dir).ok()) return false;
  if (!resolve_host_address(prepared.host, prepared.server).ok()) return false;
  old_options = options.value_or("");
  return record_server_address(options, prepared.server, (flags & MS_REMOUNT) != 0);
}

NfsResult prepare_nfs_mount(const std::string& spec, const std::string& node, MountFlags flags,
                            std::optional<std::string>& options, int& record_version,
                            const NfsPreparation& how, NfsSession& session,
                            PreparedNfsMount& prepared) {
  if (record_version == 0) record_version = nfs_record_version();
  const int version = record_version;

  // The socket of an earlier preparation was either handed to mount(2),
  // which took its own reference, or is no longer wanted.
  if (prepared.record.fd > 0) ::close(prepared.record.fd);
  reset_nfs_record(prepared.record);
  prepared.data = nullptr;

  std::string old_options;
  if (!prepare_nfs_target(spec, flags, options, old_options, prepared)) return NfsResult::failed();
  NfsNegotiation negotiation(session);
  negotiation.host = prepared.host;
  negotiation.dir = prepared.dir;
  negotiation.nfs_server_address = prepared.server;
  negotiation.mountd_address = prepared.server;
  if (!parse_nfs_options(old_options, version, prepared.record, negotiation.settings,
                         how.lenient))
    return NfsResult::failed();
  if (!finish_nfs_options(negotiation.settings, version, prepared.record))
    return NfsResult::failed();

  prepared.data = &prepared.record;
  prepared.record.version = version;
  // A remount only changes option values; the kernel already has its
  // server, socket and handle.
  if (flags & MS_REMOUNT) return NfsResult::done();
  // Only talking to the server needs the RPC library; its absence fails
  // this mount alone, so that the others of a mount-all still go ahead.
  if (!load_rpc_library().ok()) return NfsResult::failed();

  negotiation.node = node;
  negotiation.record_version = version;
  negotiation.in_background = how.in_background;
  return negotiate_nfs_mount(negotiation, prepared.record);
}

}  // namespace tarnwick
