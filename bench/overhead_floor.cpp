// SPDX-License-Identifier: MIT
// The floor of the overhead benchmark: the system calls that
// `build/mount -t tmpfs none DIR` and its unmount make, and nothing else:
// the mount (the file-system context calls, or mount(2) on a kernel without
// them: bench/floor_mount.h), the mtab record under its lock
// (bench/floor_record.h) and umount2. With --bare (the command run with -n)
// the record is left out; with --keep the mount stays, for a benchmark
// that unmounts after the timed run, as it does the command's mount.
#include <sys/mount.h>

#include <cstdio>
#include <cstring>

#include "floor_mount.h"
#include "floor_record.h"

int main(int argc, char** argv) {
  bool bare = false;
  bool keep = false;
  int at = 1;
  for (; at < argc - 1; ++at) {
    if (std::strcmp(argv[at], "--bare") == 0)
      bare = true;
    else if (std::strcmp(argv[at], "--keep") == 0)
      keep = true;
    else
      break;
  }
  if (at != argc - 1) {
    std::fprintf(stderr, "usage: overhead_floor [--bare] [--keep] DIR\n");
    return 2;
  }
  const char* node = argv[at];
  if (floor_mount("none", node, "tmpfs") != 0) {
    std::perror("mount");
    return 1;
  }
  if (!bare && !floor_record::record_tmpfs(node)) {
    std::perror("/etc/mtab");
    return 1;
  }
  if (!keep && umount2(node, 0) != 0) {
    std::perror("umount2");
    return 1;
  }
  return 0;
}
