// Placeholders until NFS is built: the request goes to the kernel with its
// options text, as for any other type.
#include "nfs/nfs_mount.h"

namespace tarnwick {

int prepare_nfs_mount(const std::string&, const std::string&, MountFlags&,
                      std::optional<std::string>&, const void*&, int&, int) {
  return 0;
}
int prepare_nfs4_mount(const std::string&, const std::string&, MountFlags&,
                       std::optional<std::string>&, const void*&, int) {
  return 0;
}

}  // namespace tarnwick
