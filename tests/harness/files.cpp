// SPDX-License-Identifier: MIT
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/handles.h"

namespace tarnwick::harness {

// Helpers that write, read and copy files with their owners and modes, reporting failures on
// stderr. copy_tree walks a directory and hands regular files to copy_file, which uses read_all
// and write_all. Those two print nothing and leave errno for their caller to report. A copy that
// fails returns false and leaves in place what it had already made.
void report_errno(const std::string& what) {
  int saved = errno;
  std::fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), std::strerror(saved));
}

void report(const std::string& what) { std::fprintf(stderr, "sandbox: %s\n", what.c_str()); }

// A short write resumes at `done`, and an interrupted call is retried.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Appends to `out` until end of file; after a failure `out` keeps what was read so far.
bool read_all(int fd, std::string& out) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool copy_file(const std::string& from, const std::string& to, unsigned mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    report_errno("open " + from);
    return false;
  }
  // O_NOFOLLOW refuses a symbolic link at the target, and a newly created file stays 0600 until
  // its data and owner are in place.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) {
    report_errno("create " + to);
    return false;
  }
  std::string data;
  if (!read_all(in.get(), data)) {
    report_errno("read " + from);
    return false;
  }
  // Owner first: chown clears the set-user-ID bit, so the mode comes after.
  if (!write_all(out.get(), data) || ::fchown(out.get(), 0, 0) != 0 ||
      ::fchmod(out.get(), mode) != 0 || out.reset() != 0) {
    report_errno("write " + to);
    return false;
  }
  return true;
}

// Creates the directories above `path` but not its last component: "/a/b/c" makes /a and /a/b.
bool make_parents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      report_errno("mkdir " + prefix);
      return false;
    }
  }
  return true;
}

// `to` must already exist. Existing subdirectories are merged into, but an existing entry where a
// link or device node belongs makes the copy fail.
bool copy_tree(const std::string& from, const std::string& to) {
  DIR* dir = ::opendir(from.c_str());
  if (dir == nullptr) {
    report_errno("open directory " + from);
    return false;
  }
  // The names are collected first so that no directory stays open during the recursion.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);

  for (const std::string& name : names) {
    std::string source = from + "/" + name;
    std::string target = to + "/" + name;
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
      report_errno("stat " + source);
      return false;
    }
    bool ok = true;
    if (S_ISDIR(st.st_mode)) {
      ok = (::mkdir(target.c_str(), 0700) == 0 || errno == EEXIST) &&
           copy_tree(source, target) && ::chmod(target.c_str(), st.st_mode & 07777) == 0;
    } else if (S_ISLNK(st.st_mode)) {
      // readlink truncates silently and adds no terminator. With the spare byte, a 5-byte target
      // returns 5 of 6; a full buffer means the link may have grown, and counts as failure.
      std::vector<char> link(static_cast<std::size_t>(st.st_size) + 1);
      ssize_t n = ::readlink(source.c_str(), link.data(), link.size());
      ok = n >= 0 && static_cast<std::size_t>(n) < link.size() &&
           ::symlink(std::string(link.data(), static_cast<std::size_t>(n)).c_str(),
                     target.c_str()) == 0;
    } else if (S_ISREG(st.st_mode)) {
      if (!copy_file(source, target, st.st_mode & 07777)) return false;
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      // Character device 0/0 is an overlayfs whiteout: it must survive the copy.
      ok = ::mknod(target.c_str(), st.st_mode, st.st_rdev) == 0;
    } else {
      // Other kinds, such as sockets and FIFOs, are skipped.
      continue;
    }
    if (!ok) {
      report_errno("copy " + source + " to " + target);
      return false;
    }
    if (::lchown(target.c_str(), st.st_uid, st.st_gid) != 0) {
      report_errno("chown " + target);
      return false;
    }
    // The lchown above can clear the set-user-ID bit that copy_file set, turning 04755 into 0755,
    // so the mode is applied again.
    if (S_ISREG(st.st_mode) && ::chmod(target.c_str(), st.st_mode & 07777) != 0) {
      report_errno("chmod " + target);
      return false;
    }
  }
  return true;
}

}  // namespace tarnwick::harness
