// SPDX-License-Identifier: MIT
// Helper programs of a file-system type (/sbin/mount.<type>,
// /sbin/umount.<type>): finding them and running one on the caller's
// behalf.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwick {

// Which helper programs exist, each looked for once per run: mount-all and
// umount -a meet many entries of one type.
class HelperPrograms {
 public:
  // `prefix` is the helper's path without the type ("/sbin/mount.").
  explicit HelperPrograms(std::string prefix) : prefix_(std::move(prefix)) {}

  // The path of the helper for `type` when it exists: <prefix><type>, or
  // for a type "A.B" (a FUSE file system's "fuse.sshfs", say) <prefix>A when
  // there is no <prefix>A.B. Absent when there is none, and for a type of
  // 100 characters or more or one holding a '/', which names no helper.
  std::optional<std::string> find(const std::string& type);

  // The words that tell the helper at `path` the type it serves: "-t" and
  // `type` when the helper is the general one of a type "A.B" (its name
  // does not say which B), none otherwise.
  std::vector<std::string> type_words(const std::string& path, const std::string& type) const;

 private:
  bool exists(const std::string& name);

  std::string prefix_;
  std::unordered_map<std::string, bool> known_;
};

// Runs the program `words[0]` with the arguments `words` and waits for it:
// its exit status, or 2 (EXIT_SYSERR) when it was killed by a signal or
// could not be waited for; absent, errno set, when fork failed. The program
// runs with the caller's real user and group IDs (for good: it cannot take
// root back) and only descriptors 0, 1 and 2, in the environment the
// command cleaned at start-up. What this process has buffered for its
// streams is written out first.
std::optional<int> run_helper_program(const std::vector<std::string>& words);

// Makes waitpid report the statuses of the children this process starts: a
// SIGCHLD disposition of "ignore" inherited from the caller would have them
// reaped unseen, and their failures taken for successes.
void keep_child_statuses();

}  // namespace tarnwick
