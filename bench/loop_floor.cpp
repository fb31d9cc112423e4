// SPDX-License-Identifier: MIT
// The floor of the loop benchmark: the loop and mount calls that
// `build/mount -n -t ext2 -o loop IMAGE DIR` and its unmount need, and nothing
// else: a free device from /dev/loop-control, the binding that frees itself
// (LOOP_CONFIGURE, or LOOP_SET_FD and LOOP_SET_STATUS64 on a kernel without
// it), the mount (floor_mount.h) and the unmount, which releases the device.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "floor_mount.h"

namespace {

int bind(int loop, int file, const char* name) {
  struct loop_config config;
  std::memset(&config, 0, sizeof config);
  config.fd = static_cast<unsigned>(file);
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
  std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), name, LO_NAME_SIZE - 1);
  if (ioctl(loop, LOOP_CONFIGURE, &config) == 0) return 0;
  if (errno != EINVAL && errno != ENOTTY) {
    std::perror("LOOP_CONFIGURE");
    return -1;
  }
  if (ioctl(loop, LOOP_SET_FD, file) != 0) {
    std::perror("LOOP_SET_FD");
    return -1;
  }
  if (ioctl(loop, LOOP_SET_STATUS64, &config.info) != 0) {
    std::perror("LOOP_SET_STATUS64");
    ioctl(loop, LOOP_CLR_FD, 0);
    return -1;
  }
  return 0;
}

}  // namespace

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
  if (bind(loop, file, argv[1]) != 0) return 1;
  close(file);
  int result = 0;
  if (floor_mount(device, argv[2], "ext2") != 0) {
    std::perror("mount");
    result = 1;
  }
  // The mount holds the device now; without one, this close releases it.
  close(loop);
  if (result == 0 && umount2(argv[2], 0) != 0) {
    std::perror("umount2");
    result = 1;
  }
  return result;
}
