// SPDX-License-Identifier: MIT
#include "driver/id_map.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/child_wait.h"
#include "support/text.h"

namespace tarnwick {

namespace {

constexpr std::uint64_t ID_LIMIT = std::uint64_t{1} << 32;

std::optional<std::uint32_t> parse_id(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  if (value >= ID_LIMIT) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Writes all of `text` to the file `path`, which takes it in one write
// (the kernel reads a uid_map at once, and only once): 0, or -1 with errno.
int write_whole(const std::string& path, const std::string& text) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file) return -1;
  ssize_t written = ::write(file.get(), text.data(), text.size());
  if (written < 0) return -1;
  if (static_cast<std::size_t>(written) != text.size()) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// A child in a new user namespace of its own, which waits until the pipe's
// write end closes and then ends.
class NamespaceChild {
 public:
  NamespaceChild() = default;
  NamespaceChild(const NamespaceChild&) = delete;
  NamespaceChild& operator=(const NamespaceChild&) = delete;
  ~NamespaceChild() { finish(); }

  // 0 once the child runs in its namespace, -1 with errno.
  int start() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    UniqueFd read_end(ends[0]);
    hold_.reset(ends[1]);
    // clone with CLONE_NEWUSER and no new stack behaves as fork does, the
    // child starting in the new namespace: no window in which it could be
    // found in the command's own.
    long pid = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid < 0) return -1;
    if (pid == 0) {
      hold_.reset();
      char byte;
      while (::read(read_end.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    pid_ = static_cast<pid_t>(pid);
    return 0;
  }

  pid_t pid() const { return pid_; }

  void finish() {
    if (pid_ <= 0) return;
    hold_.reset();
    int status;
    wait_for_child(pid_, status);
    pid_ = -1;
  }

 private:
  UniqueFd hold_;
  pid_t pid_ = -1;
};

UniqueFd namespace_of_list(const std::vector<IdRange>& ranges) {
  NamespaceChild child;
  if (child.start() != 0) return UniqueFd();
  std::string proc = "/proc/" + std::to_string(child.pid());
  // A privileged writer may write gid_map without denying setgroups first.
  for (bool users : {true, false}) {
    std::string text = id_map_text(ranges, users);
    if (!text.empty() && write_whole(proc + (users ? "/uid_map" : "/gid_map"), text) != 0)
      return UniqueFd();
  }
  UniqueFd opened(::open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
  int failure = errno;
  child.finish();
  errno = failure;
  return opened;
}

}  // namespace

std::optional<IdRange> parse_id_range(std::string_view text) {
  IdRange range;
  if (text.size() >= 2 && text[1] == ':' &&
      (text[0] == 'u' || text[0] == 'g' || text[0] == 'b')) {
    range.users = text[0] != 'g';
    range.groups = text[0] != 'u';
    text.remove_prefix(2);
  }
  std::optional<std::uint32_t> numbers[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t colon = text.find(':');
    if ((i < 2) != (colon != std::string_view::npos)) return std::nullopt;
    numbers[i] = parse_id(text.substr(0, colon));
    if (!numbers[i]) return std::nullopt;
    if (i < 2) text.remove_prefix(colon + 1);
  }
  range.inner = *numbers[0];
  range.outer = *numbers[1];
  range.count = *numbers[2];
  if (range.count == 0 || range.inner + std::uint64_t{range.count} > ID_LIMIT ||
      range.outer + std::uint64_t{range.count} > ID_LIMIT)
    return std::nullopt;
  return range;
}

bool add_id_map(std::string_view text, IdMap& map) {
  if (starts_with(text, "/")) {
    map = IdMap{std::string(text), {}};
    return true;
  }
  std::vector<IdRange> ranges = map.user_namespace_path.empty() ? map.ranges
                                                               : std::vector<IdRange>{};
  bool good = true;
  std::size_t before = ranges.size();
  for_each_item(text, ' ', [&](std::string_view item) {
    std::optional<IdRange> range = parse_id_range(item);
    if (!range || ranges.size() >= MAX_ID_RANGES) {
      good = false;
      return;
    }
    ranges.push_back(*range);
  });
  if (!good || ranges.size() == before) return false;
  map = IdMap{std::string(), std::move(ranges)};
  return true;
}

std::string id_map_text(const std::vector<IdRange>& ranges, bool users) {
  std::string text;
  for (const IdRange& range : ranges) {
    if (!(users ? range.users : range.groups)) continue;
    text += concat({std::to_string(range.inner), " ", std::to_string(range.outer), " ",
                    std::to_string(range.count), "\n"});
  }
  return text;
}

UniqueFd open_user_namespace(const IdMap& map) {
  if (map.user_namespace_path.empty()) return namespace_of_list(map.ranges);
  UniqueFd opened(::open(map.user_namespace_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened) return opened;
  int kind = ::ioctl(opened.get(), NS_GET_NSTYPE);
  if (kind != CLONE_NEWUSER) {
    errno = EINVAL;
    return UniqueFd();
  }
  return opened;
}

}  // namespace tarnwick
