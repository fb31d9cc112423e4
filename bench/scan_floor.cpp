// SPDX-License-Identifier: MIT
// The floor of the label-scan benchmark (bench/scan.py): open each device
// given, read the 228-byte ext2 superblock window at 1024 that the label
// reader reads first, and compare the label; nothing else.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: scan_floor LABEL DEVICE...\n");
    return 2;
  }
  const char* found = nullptr;
  for (int i = 2; i < argc; ++i) {
    int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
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
  if (found == nullptr) return 1;
  std::printf("%s\n", found);
  return 0;
}
