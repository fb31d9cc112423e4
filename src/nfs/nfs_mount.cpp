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
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

inline constexpr std::size_t HOST_DIR_LIMIT = 1024;

// The one record handed to mount(2); valid until the next preparation.
nfs_mount_data nfs_record;

}  // namespace

int prepare_nfs_mount(const std::string& spec, const std::string& node, MountFlags& flags,
                      std::optional<std::string>& options, const void*& data,
                      int& record_version, int in_background) {
  if (record_version == 0) record_version = nfs_record_version();
  const int version = record_version;

  if (spec.size() >= HOST_DIR_LIMIT) {
    std::fputs(_("mount: excessively long host:dir argument\n"), stderr);
    return EXIT_FAIL;
  }
  NfsNegotiation negotiation;
  if (split_host_dir(spec, negotiation.host, negotiation.dir) != 0) return EXIT_FAIL;
  if (resolve_host_address(negotiation.host, negotiation.nfs_server_address) != 0) {
    return EXIT_FAIL;
  }
  negotiation.mountd_address = negotiation.nfs_server_address;

  const std::string old_options = options.value_or("");
  if (!record_server_address(options, negotiation.nfs_server_address, flags & MS_REMOUNT)) {
    return EXIT_FAIL;
  }

  // The socket of an earlier preparation was either handed to mount(2),
  // which took its own reference, or is no longer wanted.
  if (nfs_record.fd > 0) ::close(nfs_record.fd);
  reset_nfs_record(nfs_record);
  if (!parse_nfs_options(old_options, version, nfs_record, negotiation.settings)) {
    return EXIT_FAIL;
  }
  if (!finish_nfs_options(negotiation.settings, version, nfs_record)) return EXIT_FAIL;

  data = &nfs_record;
  nfs_record.version = version;
  // A remount only changes option values; the kernel already has its
  // server, socket and handle.
  if (flags & MS_REMOUNT) return 0;
  // Only talking to the server needs the RPC library; its absence fails
  // this mount alone, so that the others of a mount-all still go ahead.
  if (load_rpc_library() != 0) return EXIT_FAIL;

  negotiation.node = node;
  negotiation.record_version = version;
  negotiation.in_background = in_background;
  return negotiate_nfs_mount(negotiation, nfs_record);
}

}  // namespace tarnwick
