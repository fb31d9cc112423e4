// The floor of the overhead benchmark: the mount(2) and umount2 calls that
// `build/mount -n -t tmpfs none DIR` and its unmount make, and nothing else.
#include <sys/mount.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: overhead_floor DIR\n");
    return 2;
  }
  // The same flag word the command hands the kernel for a plain mount.
  if (mount("none", argv[1], "tmpfs", 0xC0ED0000, nullptr) != 0) {
    std::perror("mount(2)");
    return 1;
  }
  if (umount2(argv[1], 0) != 0) {
    std::perror("umount2");
    return 1;
  }
  return 0;
}
