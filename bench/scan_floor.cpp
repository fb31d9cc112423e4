// SPDX-License-Identifier: MIT
// The floor of the label-scan benchmark (bench/scan.py): what a LABEL=
// lookup needs and nothing else. /etc/fstab and the partition list are read
// once each, and the two other sources a lookup must consult are looked for
// (the EVMS volume list, which when present is the only source, and the LVM
// volume-group directory, whose volumes follow the partitions); each device
// given is opened once, the 228-byte ext2 superblock window at 1024 that the
// label reader reads first is read and the label compared; and the device
// found is asked once what it is bound to (the loop driver's status and the
// backing file's owner, which decide whether root may take a loop device's
// label on trust).
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Reads the whole of `path` once and throws it away.
void read_once(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[65536];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

// The owner check of a loop device: its status, and the owner of the file
// it is bound to.
void ask_binding(const char* device) {
  struct stat node;
  if (::stat(device, &node) != 0 || !S_ISBLK(node.st_mode)) return;
  char sys[128];
  std::snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u/loop", major(node.st_rdev),
                minor(node.st_rdev));
  struct stat loop;
  if (::stat(sys, &loop) != 0) return;
  int fd = ::open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct loop_info64 info {};
  ::ioctl(fd, LOOP_GET_STATUS64, &info);
  ::close(fd);
  char backing_path[160];
  std::snprintf(backing_path, sizeof backing_path, "%s/backing_file", sys);
  int backing = ::open(backing_path, O_RDONLY | O_CLOEXEC);
  if (backing < 0) return;
  char name[4097] = {};
  ssize_t got = ::read(backing, name, sizeof name - 1);
  ::close(backing);
  if (got > 0 && name[got - 1] == '\n') name[got - 1] = '\0';
  struct stat file;
  ::stat(name, &file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: scan_floor LABEL DEVICE...\n");
    return 2;
  }
  read_once("/etc/fstab");
  read_once("/proc/evms/volumes");
  read_once("/proc/partitions");
  const char* found = nullptr;
  for (int i = 2; i < argc; ++i) {
    int fd = ::open(argv[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    unsigned char window[228];
    ssize_t got = ::pread(fd, window, sizeof window, 1024);
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof window)) continue;
    if (window[56] != 0x53 || window[57] != 0xEF) continue;
    char label[17] = {};
    std::memcpy(label, window + 120, 16);
    if (found == nullptr && std::strcmp(label, argv[1]) == 0) found = argv[i];
  }
  int groups = ::open("/proc/lvm/VGs", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (groups >= 0) ::close(groups);
  if (found == nullptr) return 1;
  ask_binding(found);
  std::printf("%s\n", found);
  return 0;
}
