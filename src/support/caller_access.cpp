// SPDX-License-Identifier: MIT
#include "support/caller_access.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tarnwick {

static_assert(AT_FDCWD == -100, "open_without_symlinks' default directory is AT_FDCWD");

CallerFsIdentity::CallerFsIdentity() {
  // The group first, as with setgid/setuid: the order matters for neither
  // call here, but keeping it everywhere keeps the reader's picture simple.
  setfsgid(getgid());
  setfsuid(getuid());
}

CallerFsIdentity::~CallerFsIdentity() {
  setfsuid(geteuid());
  setfsgid(getegid());
}

namespace {

// openat2 exists from Linux 5.6; older kernels answer ENOSYS. Seccomp
// filters of container runtimes may answer EPERM for a call they do not
// know.
bool openat2_missing(int error) { return error == ENOSYS || error == EPERM; }

// One component opened without following it: a link there gives ELOOP,
// also where the kernel would say otherwise (O_PATH|O_NOFOLLOW opens the
// link itself; O_DIRECTORY turns it into ENOTDIR).
UniqueFd open_component(int dir, const std::string& name, int flags) {
  UniqueFd fd(openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (fd) {
    // Judged by what was opened, not by a second look at the name.
    if (fstat(fd.get(), &info) == 0 && S_ISLNK(info.st_mode)) {
      errno = ELOOP;
      return UniqueFd();
    }
    return fd;
  }
  int reason = errno;
  if (reason == ENOTDIR && fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode))
    reason = ELOOP;
  errno = reason;
  return fd;
}

}  // namespace

UniqueFd open_without_symlinks_by_walk(const std::string& path, int flags, int dir) {
  if (path.empty()) {
    errno = ENOENT;
    return UniqueFd();
  }
  UniqueFd current(openat(path.front() == '/' ? AT_FDCWD : dir, path.front() == '/' ? "/" : ".",
                          O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return current;

  std::string_view rest = path;
  std::string component;
  while (true) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::size_t end = rest.find('/');
    component.assign(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    bool last = rest.empty();
    if (component.empty()) {
      // The path was "/" or ended in slashes: the directory reached is it.
      return last ? UniqueFd(openat(current.get(), ".", flags | O_CLOEXEC)) : std::move(current);
    }
    if (last) return open_component(current.get(), component, flags);
    UniqueFd next = open_component(current.get(), component, O_PATH | O_DIRECTORY);
    if (!next) return next;
    current = std::move(next);
  }
}

UniqueFd open_without_symlinks(const std::string& path, int flags, int dir) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (!openat2_missing(errno)) return UniqueFd();
  return open_without_symlinks_by_walk(path, flags, dir);
}

std::optional<PathInDirectory> open_parent_without_symlinks(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t slash = trimmed.rfind('/');
  std::string parent = ".";
  std::string name = trimmed;
  if (slash != std::string::npos) {
    name = trimmed.substr(slash + 1);
    parent = slash == 0 ? "/" : trimmed.substr(0, slash);
  }
  if (name.empty()) {
    errno = EINVAL;
    return std::nullopt;
  }
  UniqueFd directory = open_without_symlinks(parent, O_PATH | O_DIRECTORY);
  if (!directory) return std::nullopt;
  return PathInDirectory{std::move(directory), std::move(name)};
}

std::optional<struct stat> look_without_symlinks(const std::string& path) {
  UniqueFd fd = open_without_symlinks(path, O_PATH);
  struct stat info;
  if (!fd || fstat(fd.get(), &info) != 0) return std::nullopt;
  return info;
}

std::optional<std::string> caller_user_name() {
  const passwd* user = getpwuid(getuid());
  if (user == nullptr || user->pw_name == nullptr) return std::nullopt;
  return std::string(user->pw_name);
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace tarnwick
