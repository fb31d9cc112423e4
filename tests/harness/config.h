// SPDX-License-Identifier: MIT
// What one sandbox consists of, read from the file `sandbox serve` is given.
// One directive a line, fields separated by tabs (paths may hold spaces):
//   base     DIR                  loop devices backed by files under DIR are
//                                 detached at teardown
//   net                           private network namespace, loopback up
//   run                           a private tmpfs on /run
//   tmp                           a private tmpfs on /tmp (mounted after
//                                 the other layers: their paths must not
//                                 lie under /tmp)
//   etc      UPPER WORK [SIZE]    overlay on /etc; with SIZE (tmpfs size=)
//                                 the layer lives in a tmpfs of that size
//                                 seeded from UPPER
//   sbin     UPPER WORK           overlay on the directory /sbin names
//   proc_bind NAME SOURCE         SOURCE bound over /proc/NAME
//   proc_tree DIR                 /proc is a tmpfs holding a copy of DIR
//   dev_tree                      /dev is a tmpfs holding only dev_node's
//   dev_node NAME c|b MAJOR MINOR MODE
//   suid     DIR NAME SOURCE      a tmpfs on DIR holding NAME, a root-owned
//                                 04755 copy of SOURCE
//   command  NAME SOURCE          SOURCE itself (the same device and inode,
//                                 read-only) bound at kCommandsDir/NAME, so
//                                 that it is found inside wherever it lies
//                                 (a private /tmp hides a build under /tmp);
//                                 /run is then a private tmpfs
//   new_loops                     every loop device bound while the sandbox
//                                 lives is released at teardown too, wherever
//                                 its backing file lies (see loops_bound_since)
//   bind_over SOURCE TARGET       the file SOURCE bound over the file TARGET
//                                 (the built commands over the system's own,
//                                 for the programs that call /bin/mount);
//                                 the sandbox does not start unless TARGET
//                                 is then SOURCE by device and inode
//   patience MS                   how long teardown waits for processes to
//                                 end and loop devices to go (default 10000)
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::harness {

struct ProcBind {
  std::string name;
  std::string source;
};

struct DevNode {
  std::string name;
  char kind = 'c';  // 'c' character, 'b' block
  unsigned major = 0;
  unsigned minor = 0;
  unsigned mode = 0666;
};

struct SuidCopy {
  std::string dir;
  std::string name;
  std::string source;
};

struct BindOver {
  std::string source;
  std::string target;
};

// The directory of the `command` binds inside the sandbox, which comes first on
// the PATH of what runs there.
inline constexpr const char* kCommandsDir = "/run/tarnwick-sandbox/bin";

struct CommandBind {
  std::string name;
  std::string source;
};

struct Overlay {
  std::string upper;
  std::string work;
  std::string tmpfs_size;  // empty: the layer is UPPER itself
};

struct SandboxConfig {
  std::string base;
  bool net = false;
  bool private_run = false;
  bool private_tmp = false;
  bool release_new_loops = false;
  std::optional<Overlay> etc;
  std::optional<Overlay> sbin;
  std::vector<ProcBind> proc_binds;
  std::optional<std::string> proc_tree;
  bool dev_tree = false;
  std::vector<DevNode> dev_nodes;
  std::vector<SuidCopy> suid_copies;
  std::vector<BindOver> binds_over;
  std::vector<CommandBind> commands;
  unsigned patience_ms = 10000;
};

// Parses the file at `path`; absent (with a message in `error`) when it cannot
// be read or a line is not a known directive with the right fields.
std::optional<SandboxConfig> read_config(const std::string& path, std::string& error);

}  // namespace tarnwick::harness
