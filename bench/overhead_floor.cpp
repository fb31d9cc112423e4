// SPDX-License-Identifier: MIT
// The floor of the overhead benchmark: the system calls that
// `build/mount -t tmpfs none DIR` and its unmount make, and nothing else:
// the mount (the file-system context calls, or mount(2) on a kernel without
// them: bench/floor_mount.h), the mtab record under its lock
// (bench/floor_record.h) and umount2. With --bare (the command run with -n)
// the record is left out.
#include <sys/mount.h>

#include <cstdio>
#include <cstring>

#include "floor_mount.h"
#include "floor_record.h"

int main(int argc, char** argv) {
  bool bare = argc == 3 && std::strcmp(argv[1], "--bare") == 0;
  if (argc != 2 && !bare) {
    std::fprintf(stderr, "usage: overhead_floor [--bare] DIR\n");
    return 2;
  }
  const char* node = argv[argc - 1];
  if (floor_mount("none", node, "tmpfs") != 0) {
    std::perror("mount");
    return 1;
  }
  if (!bare && !floor_record::record_tmpfs(node)) {
    std::perror("/etc/mtab");
    return 1;
  }
  if (umount2(node, 0) != 0) {
    std::perror("umount2");
    return 1;
  }
  return 0;
}
