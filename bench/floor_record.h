// SPDX-License-Identifier: MIT
// What the benchmark floors share: recording one mount in /etc/mtab the way
// the command does, with the lock taken (a per-process file, its record
// lock, the link to /etc/mtab~, and once per process the look through /etc
// for per-process files that killed writers left), one line appended and
// the lock released.
// No table read, no option parsed, no name resolved. Plain C library calls
// only: a floor that pulled in the C++ library's shared object would pay for
// loading it and flatter the command.
#ifndef TARNWICK_BENCH_FLOOR_RECORD_H_
#define TARNWICK_BENCH_FLOOR_RECORD_H_

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace floor_record {

// The lock as the command takes it: the record lock goes on before the
// link gives the file its public name, and is kept until the release.
// Returns the descriptor that holds it, or -1.
inline int lock_table(const char* own) {
  int fd = open(own, O_WRONLY | O_CREAT | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  fcntl(fd, F_SETLK, &lock);
  bool linked = link(own, "/etc/mtab~") == 0;
  unlink(own);
  if (linked) return fd;
  close(fd);
  return -1;
}

// The lock taker's once-per-process sweep: every "mtab~<pid>" in /etc
// whose process is gone and which is over a minute old is removed.
inline void remove_dead_process_files() {
  static bool done = false;
  if (done) return;
  done = true;
  DIR* listing = opendir("/etc");
  if (listing == nullptr) return;
  time_t now = time(nullptr);
  while (const dirent* item = readdir(listing)) {
    if (std::strncmp(item->d_name, "mtab~", 5) != 0 || item->d_name[5] == '\0') continue;
    char* end = nullptr;
    long pid = std::strtol(item->d_name + 5, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat info;
    if (fstatat(dirfd(listing), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode) && now - info.st_mtime > 60) unlinkat(dirfd(listing), item->d_name, 0);
  }
  closedir(listing);
}

inline bool append(const char* line, size_t length) {
  int fd = open("/etc/mtab", O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = write(fd, line, length) == static_cast<ssize_t>(length);
  return close(fd) == 0 && written;
}

// Records a tmpfs mounted on `node` under the lock; false (with errno set)
// when any step fails.
inline bool record_tmpfs(const char* node) {
  char line[4200];
  int length = std::snprintf(line, sizeof line, "none %s tmpfs rw 0 0\n", node);
  if (length < 0 || static_cast<size_t>(length) >= sizeof line) return false;
  char own[32];
  std::snprintf(own, sizeof own, "/etc/mtab~%d", static_cast<int>(getpid()));
  int held = lock_table(own);
  if (held < 0) return false;
  remove_dead_process_files();
  bool recorded = append(line, static_cast<size_t>(length)) && unlink("/etc/mtab~") == 0;
  close(held);
  return recorded;
}

}  // namespace floor_record

#endif  // TARNWICK_BENCH_FLOOR_RECORD_H_
