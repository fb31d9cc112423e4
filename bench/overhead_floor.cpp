// The floor of the overhead benchmark: the kernel calls that
// `build/mount -n -t tmpfs none DIR` makes to mount (floor_mount.h) and the
// umount2 of its unmount, and nothing else.
#include <sys/mount.h>

#include <cstdio>

#include "floor_mount.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: overhead_floor DIR\n");
    return 2;
  }
  if (floor_mount("none", argv[1], "tmpfs") != 0) {
    std::perror("mount");
    return 1;
  }
  if (umount2(argv[1], 0) != 0) {
    std::perror("umount2");
    return 1;
  }
  return 0;
}
