#include "driver/helpers.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/options.h"
#include "support/child_wait.h"
#include "support/exit_status.h"
#include "support/handles.h"
#include "support/messages.h"

namespace tarnwick {

namespace {

constexpr const char* HELPER_PREFIX = "/sbin/mount.";
// A longer type is not the name of any helper; the bound also keeps the
// path well inside PATH_MAX.
constexpr std::size_t MAX_HELPER_TYPE = 100;

// The child side: drop to the caller's identity, then become the helper.
// Never returns; every failure ends the child with status 1.
[[noreturn]] void exec_helper(const std::string& path, std::vector<char*>& argv) {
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
  ::execv(path.c_str(), argv.data());
  ::_exit(1);
}

// The number at the start of the text, as the C library's atoi reads it,
// but saturating instead of overflowing.
long leading_number(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    int digit = text[at] - '0';
    if (value > (INT_MAX - digit) / 10) {
      value = INT_MAX;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

bool HelperPrograms::exists(const std::string& type) {
  auto known = known_.find(type);
  if (known != known_.end()) return known->second;
  struct stat info;
  bool found = ::stat((HELPER_PREFIX + type).c_str(), &info) == 0;
  known_.emplace(type, found);
  return found;
}

std::optional<int> run_mount_helper(const CommandSettings& settings, HelperPrograms& helpers,
                                    const std::string& spec, const std::string& node,
                                    const std::optional<std::string>& type,
                                    const ParsedOptions& options) {
  if (!settings.use_helpers || !type || type->size() >= MAX_HELPER_TYPE) return std::nullopt;
  // A type is a name, never a path: "/sbin/mount.x/../../elsewhere" must not
  // reach a program outside /sbin.
  if (type->find('/') != std::string::npos) return std::nullopt;
  if (!helpers.exists(*type)) return std::nullopt;
  std::string path = HELPER_PREFIX + *type;

  std::string text = rebuild_option_string(options, std::nullopt, std::nullopt);
  std::vector<std::string> words = {path, spec, node};
  if (settings.nomtab) words.push_back("-n");
  if (settings.verbose != 0) words.push_back("-v");
  words.push_back("-o");
  words.push_back(text);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  keep_child_statuses();
  // What this process has printed so far must come before the helper's own
  // output.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    error(_("mount: cannot fork: %s"), system_error_text(errno));
    return std::nullopt;
  }
  if (pid == 0) exec_helper(path, argv);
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

bool set_cdrom_speed(const std::string& device, const std::string& speed) {
  long number = leading_number(speed);
  UniqueFd fd(::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    error(_("mount: cannot open %s for setting speed"), device.c_str());
    return false;
  }
  if (::ioctl(fd.get(), CDROM_SELECT_SPEED, static_cast<unsigned long>(number)) != 0) {
    error(_("mount: cannot set speed: %s"), system_error_text(errno));
    return false;
  }
  return true;
}

}  // namespace tarnwick
