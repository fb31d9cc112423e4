// SPDX-License-Identifier: MIT
// What the benchmark floors share: recording one mount in /etc/mtab the way
// the command does, with the lock taken (a per-process file, its record
// lock, the link to /etc/mtab~, and the look through /etc for per-process
// files that killed writers left when one is due), one line appended and the
// lock released; and the rewrite of the table through /etc/mtab.tmp that an
// unmount or a remount makes (read whole, written in one write, flushed to
// the disk, renamed, the directory flushed).
// No option parsed, no name resolved, no line parsed. Plain C library calls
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

// The lock taker's sweep, when one is due as the command decides it (no
// note in /etc/.mtab~swept of a look in the last minute that found /etc
// clean): every "mtab~<pid>" in /etc whose process is gone and which is
// over a minute old is removed, and the note written. Once per process.
inline void remove_dead_process_files() {
  static bool done = false;
  if (done) return;
  struct stat note;
  if (lstat("/etc/.mtab~swept", &note) == 0 && S_ISREG(note.st_mode) &&
      time(nullptr) - note.st_mtime >= 0 && time(nullptr) - note.st_mtime < 60)
    return;
  done = true;
  DIR* listing = opendir("/etc");
  if (listing == nullptr) return;
  time_t now = time(nullptr);
  bool left = false;
  while (const dirent* item = readdir(listing)) {
    if (std::strncmp(item->d_name, "mtab~", 5) != 0 || item->d_name[5] == '\0') continue;
    char* end = nullptr;
    long pid = std::strtol(item->d_name + 5, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
      left = true;
      continue;
    }
    struct stat info;
    if (fstatat(dirfd(listing), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    if (now - info.st_mtime <= 60 || unlinkat(dirfd(listing), item->d_name, 0) != 0) left = true;
  }
  closedir(listing);
  if (left) {
    unlink("/etc/.mtab~swept");
    return;
  }
  int fd = open("/etc/.mtab~swept", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    futimens(fd, nullptr);
    close(fd);
  }
}

inline bool append(const char* line, size_t length) {
  int fd = open("/etc/mtab", O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = write(fd, line, length) == static_cast<ssize_t>(length);
  return close(fd) == 0 && written;
}

// The lock, with the sweep when due: the descriptor that holds it, or -1.
inline int take_lock() {
  char own[32];
  std::snprintf(own, sizeof own, "/etc/mtab~%d", static_cast<int>(getpid()));
  int held = lock_table(own);
  if (held >= 0) remove_dead_process_files();
  return held;
}

inline bool release_lock(int held) {
  bool released = unlink("/etc/mtab~") == 0;
  close(held);
  return released;
}

// Records a tmpfs mounted on `node` under the lock; false (with errno set)
// when any step fails.
inline bool record_tmpfs(const char* node) {
  char line[4200];
  int length = std::snprintf(line, sizeof line, "none %s tmpfs rw 0 0\n", node);
  if (length < 0 || static_cast<size_t>(length) >= sizeof line) return false;
  int held = take_lock();
  if (held < 0) return false;
  bool recorded = append(line, static_cast<size_t>(length));
  return release_lock(held) && recorded;
}

// The whole of /etc/mtab, read as the command reads it (its size, then one
// read); a malloc'd buffer and its length in `length`, or null.
inline char* read_table(size_t& length) {
  int fd = open("/etc/mtab", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return nullptr;
  }
  size_t capacity = static_cast<size_t>(info.st_size) + 1;
  char* text = static_cast<char*>(std::malloc(capacity));
  length = 0;
  ssize_t got;
  while (text != nullptr && (got = read(fd, text + length, capacity - length)) > 0) {
    length += static_cast<size_t>(got);
    if (length == capacity) {
      capacity *= 2;
      char* bigger = static_cast<char*>(std::realloc(text, capacity));
      if (bigger == nullptr) std::free(text);
      text = bigger;
    }
  }
  close(fd);
  return text;
}

// Puts `pieces` (pointer and length pairs, ended by a null pointer) in the
// place of /etc/mtab as the command's rewrite does.
inline bool replace_table(const char* const* pieces, const size_t* lengths) {
  int fd = open("/etc/mtab.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = true;
  for (int i = 0; pieces[i] != nullptr && written; ++i)
    if (lengths[i] > 0) written = write(fd, pieces[i], lengths[i]) == static_cast<ssize_t>(lengths[i]);
  written = written && fsync(fd) == 0 && fchmod(fd, 0644) == 0;
  if (close(fd) != 0 || !written) return false;
  struct stat old;
  if (stat("/etc/mtab", &old) == 0 && chown("/etc/mtab.tmp", old.st_uid, old.st_gid) != 0) return false;
  if (rename("/etc/mtab.tmp", "/etc/mtab") != 0) return false;
  int directory = open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
  return true;
}

// Where the last line of `text` begins (the table's newest record).
inline size_t last_line_start(const char* text, size_t length) {
  size_t start = length > 0 ? length - 1 : 0;
  while (start > 0 && text[start - 1] != '\n') --start;
  return start;
}

// Under the lock: /etc/mtab read again and written back without its last
// line (`replacement`, when not null, in its place).
inline bool rewrite_last_line(const char* replacement) {
  int held = take_lock();
  if (held < 0) return false;
  size_t length = 0;
  char* text = read_table(length);
  bool done = false;
  if (text != nullptr) {
    size_t start = last_line_start(text, length);
    const char* pieces[] = {text, replacement, nullptr};
    size_t lengths[] = {start, replacement != nullptr ? std::strlen(replacement) : 0};
    if (replacement == nullptr) pieces[1] = nullptr;
    done = replace_table(pieces, lengths);
    std::free(text);
  }
  return release_lock(held) && done;
}

}  // namespace floor_record

#endif  // TARNWICK_BENCH_FLOOR_RECORD_H_
