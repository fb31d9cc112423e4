// The command settings: process-wide values set while the command line is
// parsed and read by every subsystem. Children made by fork inherit them.
#pragma once

#include <cstdint>

namespace tarnwick {

// 32-bit flag word of one mount: the kernel's MS_* bits plus the
// program-only bits below, which never reach the kernel.
using MountFlags = std::uint32_t;

inline constexpr MountFlags OPT_NOAUTO = 0x80000000;
inline constexpr MountFlags OPT_USERS = 0x40000000;
inline constexpr MountFlags OPT_USER = 0x20000000;
inline constexpr MountFlags OPT_OWNER = 0x10000000;
inline constexpr MountFlags OPT_NETDEV = 0x20000;
inline constexpr MountFlags OPT_LOOP = 0x10000;

inline int verbose = 0;       // each -v adds one
inline int fake = 0;          // -f: record without mounting
inline int nomtab = 0;        // -n: never write /etc/mtab
inline int readonly = 0;      // -r: force MS_RDONLY
inline int readwrite = 0;     // -w: force MS_RDONLY off, no read-only retry
inline int mount_all = 0;     // -a
inline int fork_mounts = 0;   // -F: mount-all groups in parallel
inline int list_labels = 0;   // -l: listing shows labels
inline int lenient = 0;       // -s: tolerate unknown NFS options
inline MountFlags kind_flags = 0;  // --bind, --move, ...: ORed into every mount
inline int restricted = 0;    // real uid differs from effective uid
inline int use_helpers = 1;   // -i clears: may run /sbin/mount.<type>
inline int pass_fd = -1;      // -p: descriptor for the loop passphrase
inline int mounts_done = 0;   // successful mount(2) calls so far

}  // namespace tarnwick
