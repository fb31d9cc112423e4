#include "driver/mount_all.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "driver/helpers.h"
#include "driver/options.h"
#include "driver/request.h"
#include "support/exit_status.h"
#include "support/list_match.h"
#include "support/messages.h"
#include "support/settings.h"
#include "tables/mount_chain.h"

namespace tarnwick {

namespace {

// The entries one process mounts, one after the other in fstab order.
struct MountGroup {
  pid_t pid = 0;                    // the child mounting the group; 0 while none
  std::optional<std::string> key;   // absent: a group of one that is never joined
  std::vector<MountEntry> entries;  // copies, so the fstab chain stays as it is
};

bool eligible(const MountEntry& entry, const std::optional<std::string>& type_list,
              const std::optional<std::string>& test_options) {
  if (has_noauto(entry.opts) == 1) return false;
  std::optional<std::string_view> types;
  if (type_list) types = *type_list;
  if (!type_list_matches(entry.type, types)) return false;
  std::optional<std::string_view> tests;
  if (test_options) tests = *test_options;
  if (!option_list_matches(entry.opts, tests)) return false;
  if (entry.node == "/" || entry.node == "root") return false;
  if (is_mounted(entry.spec, entry.node, entry.opts) == 1) {
    if (verbose != 0) {
      std::printf(_("mount: %s already mounted on %s\n"), entry.spec.c_str(), entry.node.c_str());
    }
    return false;
  }
  return true;
}

int mount_group(const MountGroup& group, const std::optional<std::string>& command_options) {
  int status = 0;
  for (const MountEntry& entry : group.entries) {
    // A mount-all records every mount with freq and passno 0.
    status |= mount_request(entry.spec, entry.node, entry.type, entry.opts, command_options, 0, 0);
  }
  if (mounts_done > 0) status |= EXIT_SOMEOK;
  return status;
}

}  // namespace

// Partitions of one disk (device numbers that differ only in the low four
// bits of the minor) share a key, and so do the exports of one NFS server:
// mounting them at the same time would only make the disk seek or the
// server queue.
std::optional<std::string> mount_group_key(const MountEntry& entry) {
  std::optional<std::string> key;
  struct stat info;
  if (::stat(entry.spec.c_str(), &info) == 0 && S_ISBLK(info.st_mode)) {
    char text[32];
    std::snprintf(text, sizeof text, "#%llx",
                  static_cast<unsigned long long>(info.st_rdev & ~static_cast<dev_t>(0xf)));
    key = text;
  }
  if (entry.type == "nfs") key = entry.spec.substr(0, entry.spec.find(':'));
  return key;
}

int mount_all_entries(const std::optional<std::string>& type_list,
                      const std::optional<std::string>& command_options,
                      const std::optional<std::string>& test_options) {
  int status = 0;
  std::vector<MountGroup> groups;
  std::unordered_map<std::string, std::size_t> group_of_key;

  for (const MountEntry& entry : fstab_chain().entries) {
    if (!eligible(entry, type_list, test_options)) continue;
    std::optional<std::string> key;
    if (fork_mounts != 0) key = mount_group_key(entry);
    if (key) {
      auto [found, inserted] = group_of_key.try_emplace(*key, groups.size());
      if (!inserted) {
        groups[found->second].entries.push_back(entry);
        continue;
      }
    }
    groups.push_back(MountGroup{0, key, {entry}});
  }

  if (fork_mounts != 0) keep_child_statuses();
  for (MountGroup& group : groups) {
    if (fork_mounts != 0) {
      // Whatever sits in the stdio buffers now would otherwise be written
      // once more by every child that exits.
      std::fflush(nullptr);
      pid_t pid = ::fork();
      if (pid > 0) {
        group.pid = pid;
        continue;
      }
      if (pid == 0) {
        std::exit(mount_group(group, command_options));
      }
      error(_("mount: cannot fork: %s"), std::strerror(errno));
    }
    status |= mount_group(group, command_options);
  }

  for (const MountGroup& group : groups) {
    if (group.pid == 0) continue;
    int wait_status = 0;
    pid_t waited;
    do {
      waited = ::waitpid(group.pid, &wait_status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
      // The group's outcome is unknown; it must not pass for a success.
      std::perror("waitpid");
      status |= EXIT_SYSERR;
    } else if (WIFSIGNALED(wait_status)) {
      status |= EXIT_SYSERR;
    } else {
      status |= WEXITSTATUS(wait_status);
    }
  }

  if (mounts_done > 0) status |= EXIT_SOMEOK;
  return status;
}

}  // namespace tarnwick
