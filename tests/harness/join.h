// SPDX-License-Identifier: MIT
// Work done inside a running sandbox, from outside it: the calling process
// joins the holder's namespaces with setns.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::harness {

struct RunRequest {
  std::optional<uid_t> uid;  // absent: run as root
  std::optional<gid_t> gid;  // absent: the uid's own number
  std::string cwd = "/";
  std::vector<std::string> environment;  // "NAME=value", exactly these
  std::vector<std::string> argv;
};

// Joins the PID (for the children made afterwards), network and mount
// namespaces of the holder `target`. Returns true, or false after reporting
// why (no such process, not a sandbox holder, ...).
bool join_sandbox(pid_t target);

// Runs `work` in a child (which, after join_sandbox, is inside the sandbox's
// PID namespace) and returns its result; 1 when the child failed otherwise.
int in_sandbox_child(const std::function<int()>& work);

// Runs `request` in the joined sandbox as a child and waits for it, passing
// on SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2. Returns the
// child's exit status; a child ended by a signal ends this process by the
// same signal. 127: the program could not be started.
int run_in_sandbox(const RunRequest& request);

// File operations on the joined mount namespace, so /etc changes go through
// its overlay. Paths are absolute, and the changing ones refuse a directory
// reached through a symbolic link and never write through a final link.
// Each returns 0, or 1 after reporting the failure; read_file returns 3 when
// the file does not exist.
int write_file(const std::string& path, unsigned mode, const std::string& data);
int read_file(const std::string& path, std::string& out);
int make_symlink(const std::string& target, const std::string& path);
int remove_file(const std::string& path);

// A program the sandbox must run and no other of its name: `name` as PATH
// finds it inside must be the file `source` names outside (its device and
// inode, which no other copy or link shares).
struct ExpectedCommand {
  std::string name;
  std::string source;
  dev_t device = 0;
  ino_t inode = 0;
};

// "NAME=SOURCE", with SOURCE looked at now (from outside the sandbox, where
// its path holds). Absent after reporting why (a bad operand, no such file).
std::optional<ExpectedCommand> expected_command(const std::string& operand);

// Looks each name up in the joined mount namespace along `search` (a PATH
// value) as execvp does: the first regular file there that may be executed.
// Returns 0 when every one is its source, else 1 after saying, for each
// that is not, what PATH finds instead.
int check_commands(const std::string& search, const std::vector<ExpectedCommand>& commands);

// umount2(path, flags) in the joined mount namespace. Returns 0, or 1 after
// reporting the failure.
int unmount(const std::string& path, int flags);

}  // namespace tarnwick::harness
