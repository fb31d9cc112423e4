// SPDX-License-Identifier: MIT
#include "support/helper_program.h"

#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "support/child_wait.h"

namespace tarnwick {

namespace {

// A longer type is not the name of any helper; the bound also keeps the
// path well inside PATH_MAX.
constexpr std::size_t MAX_HELPER_TYPE = 100;

// The child side: drop to the caller's identity, then become the helper.
// Never returns; every failure ends the child with status 1.
[[noreturn]] void exec_helper(std::vector<char*>& argv) {
  // The group first: once the user ID is the caller's, the process could no
  // longer change its group.
  if (::setgid(::getgid()) != 0) ::_exit(1);
  if (::setuid(::getuid()) != 0) ::_exit(1);
  // For a set-user-ID caller the drop must be for good: a helper that could
  // take root back would run with a privilege the caller does not have.
  if (::getuid() != 0 && (::setuid(0) == 0 || ::geteuid() == 0)) ::_exit(1);
  // Descriptors this process opened as root (a device, a table, the key
  // pipe) are no business of the helper; it gets only 0, 1 and 2.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(argv[0], argv.data());
  ::_exit(1);
}

}  // namespace

bool HelperPrograms::exists(const std::string& name) {
  auto known = known_.find(name);
  if (known == known_.end()) {
    struct stat info;
    known = known_.emplace(name, ::stat((prefix_ + name).c_str(), &info) == 0).first;
  }
  return known->second;
}

std::optional<std::string> HelperPrograms::find(const std::string& type) {
  // A type is a name, never a path: "/sbin/mount.x/../../elsewhere" must not
  // reach a program outside /sbin.
  if (type.empty() || type.size() >= MAX_HELPER_TYPE || type.find('/') != std::string::npos)
    return std::nullopt;
  if (exists(type)) return prefix_ + type;
  // "fuse.sshfs" and "fuseblk.ntfs" are served by the helper of their main
  // type, which is told the whole type.
  std::size_t dot = type.find('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string main_type = type.substr(0, dot);
  if (exists(main_type)) return prefix_ + main_type;
  return std::nullopt;
}

std::vector<std::string> HelperPrograms::type_words(const std::string& path,
                                                    const std::string& type) const {
  if (path == prefix_ + type) return {};
  return {"-t", type};
}

std::optional<int> run_helper_program(const std::vector<std::string>& words) {
  std::vector<std::string> copies = words;
  std::vector<char*> argv;
  for (std::string& word : copies) argv.push_back(word.data());
  argv.push_back(nullptr);

  keep_child_statuses();
  // What this process has printed so far must come before the helper's own
  // output.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) exec_helper(argv);
  return child_status(pid);
}

void keep_child_statuses() {
  struct sigaction current;
  if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGCHLD, &standard, nullptr);
  }
}

}  // namespace tarnwick
