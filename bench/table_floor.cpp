// SPDX-License-Identifier: MIT
// The floors of the table benchmark (bench/tables.py): the system calls an
// unmount, a remount and an unmount of every record make, and nothing else.
// Each reads /etc/mtab once to find its record (the newest, the table's last
// line), makes the kernel call, and rewrites the table under the lock
// without that line or with it changed (bench/floor_record.h); the unmount
// of every record does so once per record, last first, taking the lock for
// each as the command does.
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "floor_record.h"

namespace {

// The mount point of the line at `start` of `text` (its second column,
// written without escapes by the benchmark), copied into `node`.
bool node_of_line(const char* text, size_t start, size_t length, char* node, size_t size) {
  const char* line = text + start;
  const char* end = text + length;
  const char* first = static_cast<const char*>(std::memchr(line, ' ', end - line));
  if (first == nullptr) return false;
  const char* second = static_cast<const char*>(std::memchr(first + 1, ' ', end - first - 1));
  if (second == nullptr || static_cast<size_t>(second - first - 1) >= size) return false;
  std::memcpy(node, first + 1, second - first - 1);
  node[second - first - 1] = '\0';
  return true;
}

// The record of `node` is the table's last line.
bool find_record(const char* node) {
  size_t length = 0;
  char* text = floor_record::read_table(length);
  if (text == nullptr) return false;
  char found[4096];
  bool ok = node_of_line(text, floor_record::last_line_start(text, length), length, found,
                         sizeof found) &&
            std::strcmp(found, node) == 0;
  std::free(text);
  return ok;
}

int unmount_every_record() {
  size_t length = 0;
  char* text = floor_record::read_table(length);
  if (text == nullptr) return 1;
  while (length > 0) {
    size_t start = floor_record::last_line_start(text, length);
    char node[4096];
    if (!node_of_line(text, start, length, node, sizeof node)) break;
    if (umount2(node, 0) != 0 || !floor_record::rewrite_last_line(nullptr)) {
      std::perror(node);
      return 1;
    }
    length = start;
  }
  std::free(text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "umount") == 0) {
    if (!find_record(argv[2]) || umount2(argv[2], 0) != 0 ||
        !floor_record::rewrite_last_line(nullptr)) {
      std::perror(argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "remount") == 0) {
    if (!find_record(argv[2]) ||
        mount("none", argv[2], "tmpfs", MS_MGC_VAL | MS_REMOUNT, "") != 0 ||
        !floor_record::rewrite_last_line(argv[3])) {
      std::perror(argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "umount-all") == 0) return unmount_every_record();
  std::fprintf(stderr, "usage: table_floor umount DIR | remount DIR LINE | umount-all\n");
  return 2;
}
