// SPDX-License-Identifier: MIT
// The floor of the mount-all benchmark: for each line of a list of mount
// points, the mount as the command makes it (bench/floor_mount.h) and the
// mtab record the command writes for it (bench/floor_record.h), and nothing
// else.
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "floor_mount.h"
#include "floor_record.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mountall_floor LIST\n");
    return 2;
  }
  std::FILE* list = std::fopen(argv[1], "r");
  if (!list) {
    std::perror(argv[1]);
    return 1;
  }
  char* node = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&node, &capacity, list)) > 0) {
    if (node[length - 1] == '\n') node[length - 1] = '\0';
    if (floor_mount("none", node, "tmpfs") != 0) {
      std::perror(node);
      return 1;
    }
    if (!floor_record::record_tmpfs(node)) {
      std::perror("/etc/mtab");
      return 1;
    }
  }
  std::free(node);
  std::fclose(list);
  return 0;
}
