// SPDX-License-Identifier: MIT
// The settings of one mount run, as the command line gave them.
#pragma once

#include "support/mount_flags.h"

namespace tarnwick {

// What the command line asks of every mount of one run. Filled once by the
// command-line parse and read-only afterwards; passed by const reference,
// and inherited by the children a run forks.
struct CommandSettings {
  int verbose = 0;            // each -v adds one
  bool fake = false;          // -f: record without mounting
  bool nomtab = false;        // -n: never write /etc/mtab
  bool readonly = false;      // -r: force MS_RDONLY
  bool readwrite = false;     // -w: force MS_RDONLY off, no read-only retry
  bool mount_all = false;     // -a
  bool fork_mounts = false;   // -F: mount-all groups in parallel
  bool list_labels = false;   // -l: listing shows labels
  bool lenient = false;       // -s: tolerate unknown NFS options; passed on to helpers
  MountFlags kind_flags = 0;  // --bind, --move, ...: ORed into every mount
  bool restricted = false;    // the real user ID is not the effective one
  bool use_helpers = true;    // -i clears: may run /sbin/mount.<type>
  int pass_fd = -1;           // -p: descriptor for the loop passphrase
  bool no_canonicalize = false;  // -c: spec and node taken as given
  bool only_once = false;        // --onlyonce: not when the spec is on the node already
};

}  // namespace tarnwick
