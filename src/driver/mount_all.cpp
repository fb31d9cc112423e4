// SPDX-License-Identifier: MIT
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

#include "driver/options.h"
#include "driver/request.h"
#include "support/child_wait.h"
#include "support/exit_status.h"
#include "support/list_match.h"
#include "support/messages.h"
#include "tables/mount_chain.h"

namespace tarnwick {

namespace {

// The entries one process mounts, one after the other in fstab order.
struct MountGroup {
  pid_t pid = 0;                    // the child mounting the group; 0 while none
  std::optional<std::string> key;   // absent: never joined (one entry; all of them without -F)
  // Entries of the fstab chain, which is loaded once and not changed while
  // the run lasts, so no entry is copied.
  std::vector<const MountEntry*> entries;
};

// Whether the entry takes part: not "noauto", of a type -t admits, with
// the options -O asks for, not the root, and not mounted already. A
// malformed UUID= or PARTUUID= spec ends the run (`stopped`).
bool eligible(MountRun& run, const MountEntry& entry, const MountAllFilter& filter,
              std::optional<MountOutcome>& stopped) {
  if (has_noauto(entry.opts)) return false;
  if (!entry_selected(entry.type, entry.opts, filter.type_list, filter.test_options)) return false;
  if (entry.node == "/" || entry.node == "root") return false;
  stopped = refuse_malformed_volume_spec(entry.spec);
  if (stopped) return false;
  if (is_mounted(run, entry.spec, entry.node, entry.opts)) {
    if (run.settings.verbose != 0) {
      std::printf(_("mount: %s already mounted on %s\n"), entry.spec.c_str(), entry.node.c_str());
    }
    return false;
  }
  return true;
}

// The OR of the group's statuses (with EXIT_SOMEOK once the kernel made a
// mount in this process), or the outcome that ended the run.
MountOutcome mount_group(MountRun& run, const MountGroup& group,
                         const std::optional<std::string>& command_options) {
  int status = 0;
  for (const MountEntry* member : group.entries) {
    const MountEntry& entry = *member;
    // A mount-all records every mount with freq and passno 0.
    MountOutcome outcome =
        mount_request(run, MountRequest{entry.spec, entry.node, entry.type, entry.opts,
                                        command_options, 0, 0});
    if (outcome.kind == MountOutcome::Kind::end_program) return outcome;
    status |= outcome.exit_status();
  }
  if (run.mounts_done > 0) status |= EXIT_SOMEOK;
  return status == 0 ? MountOutcome::mounted(false) : MountOutcome::failed(status);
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

MountOutcome mount_all_entries(MountRun& run, const MountAllFilter& filter) {
  const bool fork_mounts = run.settings.fork_mounts;
  int status = 0;
  std::vector<MountGroup> groups;
  std::unordered_map<std::string, std::size_t> group_of_key;

  for (const MountEntry& entry : fstab_chain(run.tables).entries) {
    std::optional<MountOutcome> stopped;
    if (!eligible(run, entry, filter, stopped)) {
      if (stopped) return *stopped;
      continue;
    }
    // Without -F one process mounts everything in fstab order: one group,
    // rather than a group of one for every entry.
    if (!fork_mounts) {
      if (groups.empty()) groups.push_back(MountGroup{});
      groups.front().entries.push_back(&entry);
      continue;
    }
    std::optional<std::string> key = mount_group_key(entry);
    if (key) {
      auto [found, inserted] = group_of_key.try_emplace(*key, groups.size());
      if (!inserted) {
        groups[found->second].entries.push_back(&entry);
        continue;
      }
    }
    groups.push_back(MountGroup{0, key, {&entry}});
  }

  if (fork_mounts) keep_child_statuses();
  for (MountGroup& group : groups) {
    if (fork_mounts) {
      // Whatever sits in the stdio buffers now would otherwise be written
      // once more by every child that exits.
      std::fflush(nullptr);
      pid_t pid = ::fork();
      if (pid > 0) {
        group.pid = pid;
        continue;
      }
      // The child's run ends with its group, whose status (EXIT_SOMEOK
      // included) goes back to the top as the child's exit status.
      if (pid == 0)
        return MountOutcome::end_program(
            mount_group(run, group, filter.command_options).exit_status());
      error(_("mount: cannot fork: %s"), system_error_text(errno));
    }
    MountOutcome outcome = mount_group(run, group, filter.command_options);
    if (outcome.kind == MountOutcome::Kind::end_program) return outcome;
    status |= outcome.exit_status();
  }

  for (const MountGroup& group : groups) {
    if (group.pid != 0) status |= child_status(group.pid);
  }

  if (run.mounts_done > 0) status |= EXIT_SOMEOK;
  return status == 0 ? MountOutcome::mounted(false) : MountOutcome::failed(status);
}

}  // namespace tarnwick
