// The floor of the loop benchmark: the loop and mount(2) calls that
// `build/mount -n -t ext2 -o loop IMAGE DIR` and its unmount need, and nothing
// else: a free device from /dev/loop-control, the binding, mount(2), the
// unmount and the release.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: loop_floor IMAGE DIR\n");
    return 2;
  }
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  int number = control < 0 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
  if (number < 0) {
    std::perror("loop-control");
    return 1;
  }
  close(control);
  char device[32];
  std::snprintf(device, sizeof device, "/dev/loop%d", number);
  int file = open(argv[1], O_RDWR | O_CLOEXEC);
  int loop = open(device, O_RDWR | O_CLOEXEC);
  if (file < 0 || loop < 0) {
    std::perror("open");
    return 1;
  }
  if (ioctl(loop, LOOP_SET_FD, file) != 0) {
    std::perror("LOOP_SET_FD");
    return 1;
  }
  close(file);
  struct loop_info64 status;
  std::memset(&status, 0, sizeof status);
  std::strncpy(reinterpret_cast<char*>(status.lo_file_name), argv[1], LO_NAME_SIZE - 1);
  int result = 0;
  if (ioctl(loop, LOOP_SET_STATUS64, &status) != 0) {
    std::perror("LOOP_SET_STATUS64");
    result = 1;
  } else if (mount(device, argv[2], "ext2", 0xC0ED0000, nullptr) != 0) {
    std::perror("mount(2)");
    result = 1;
  } else if (umount2(argv[2], 0) != 0) {
    std::perror("umount2");
    result = 1;
  }
  ioctl(loop, LOOP_CLR_FD, 0);
  close(loop);
  return result;
}
