// SPDX-License-Identifier: MIT
// sandbox: a throwaway mount/PID/network namespace for running the command
// under test without touching the host. Usage:
//   sandbox serve --config FILE
//   sandbox exec --target PID [--uid U] [--gid G] [--cwd DIR] [--env N=V]... -- ARGV...
//   sandbox put --target PID [--mode OCTAL] PATH        (contents on stdin)
//   sandbox get --target PID PATH                       (exit 3: no such file)
//   sandbox symlink --target PID TARGET PATH
//   sandbox remove --target PID PATH
//   sandbox umount --target PID [--lazy] PATH
//   sandbox loop-attach [--read-only] IMAGE             (prints /dev/loopN)
//   sandbox loop-release DIR                            (exit 1: some left)
//   sandbox loop-attach-partitioned IMAGE NUMBER:START:LENGTH...  (prints /dev/loopN)
//   sandbox loop-add                                    (prints /dev/loopN, a new device)
//   sandbox loop-remove DEVICE                          (a device loop-add made)
//   sandbox check-commands --target PID --path SEARCH NAME=SOURCE...
//                         (exit 1: PATH finds another NAME inside than SOURCE)
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "files.h"
#include "holder.h"
#include "join.h"
#include "loops.h"

using namespace tarnwick::harness;

// LeakSanitizer stops the process at exit from a helper child; once we have
// made or joined a PID namespace that child lands inside it, cannot see our
// threads and waits for ever. The sandbox tool is short-lived: no leak check.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

constexpr int kUsage = 64;

int usage(const std::string& why) {
  report(why);
  std::fprintf(stderr,
               "usage: sandbox serve --config FILE\n"
               "       sandbox exec --target PID [--uid U] [--gid G] [--cwd DIR] "
               "[--env NAME=VALUE]... -- ARGV...\n"
               "       sandbox put|get|remove --target PID [--mode OCTAL] PATH\n"
               "       sandbox symlink --target PID TARGET PATH\n"
               "       sandbox umount --target PID [--lazy] PATH\n"
               "       sandbox loop-attach [--read-only] IMAGE\n"
               "       sandbox loop-release DIR\n"
               "       sandbox loop-attach-partitioned IMAGE NUMBER:START:LENGTH...\n"
               "       sandbox loop-add\n"
               "       sandbox loop-remove DEVICE\n"
               "       sandbox check-commands --target PID --path SEARCH NAME=SOURCE...\n");
  return kUsage;
}

std::optional<unsigned long> number(const std::string& text, int base) {
  if (text.empty() || text[0] == '-') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

struct Arguments {
  std::optional<pid_t> target;
  std::optional<std::string> config;
  std::optional<std::string> path;
  RunRequest run;
  unsigned mode = 0644;
  bool lazy = false;
  bool read_only = false;
  std::vector<std::string> operands;
  std::string error;
};

// Options may come in any order before the operands; "--" ends them.
Arguments parse(int argc, char** argv) {
  Arguments args;
  int i = 2;
  auto value = [&](const char* name) -> std::optional<std::string> {
    if (i + 1 >= argc) {
      args.error = std::string(name) + " needs a value";
      return std::nullopt;
    }
    return std::string(argv[++i]);
  };
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.compare(0, 2, "--") != 0) break;
    std::optional<std::string> v;
    if (arg == "--lazy") {
      args.lazy = true;
    } else if (arg == "--read-only") {
      args.read_only = true;
    } else if (!(v = value(arg.c_str()))) {
      return args;
    } else if (arg == "--target") {
      auto n = number(*v, 10);
      if (!n) args.error = "bad --target";
      else args.target = static_cast<pid_t>(*n);
    } else if (arg == "--config") {
      args.config = *v;
    } else if (arg == "--path") {
      args.path = *v;
    } else if (arg == "--uid" || arg == "--gid") {
      auto n = number(*v, 10);
      if (!n) args.error = "bad " + arg;
      else if (arg == "--uid") args.run.uid = static_cast<uid_t>(*n);
      else args.run.gid = static_cast<gid_t>(*n);
    } else if (arg == "--cwd") {
      args.run.cwd = *v;
    } else if (arg == "--env") {
      args.run.environment.push_back(*v);
    } else if (arg == "--mode") {
      auto n = number(*v, 8);
      if (!n || *n > 07777) args.error = "bad --mode";
      else args.mode = static_cast<unsigned>(*n);
    } else {
      args.error = "unknown option " + arg;
    }
    if (!args.error.empty()) return args;
  }
  for (; i < argc; ++i) args.operands.push_back(argv[i]);
  return args;
}

// loop-attach-partitioned: the image, then one extent per partition.
int attach_partitioned(const std::vector<std::string>& operands) {
  if (operands.size() < 2) return usage("loop-attach-partitioned needs an image and partitions");
  std::vector<PartitionExtent> partitions;
  for (std::size_t i = 1; i < operands.size(); ++i) {
    std::optional<PartitionExtent> extent = parse_partition_extent(operands[i]);
    if (!extent) return usage("bad partition " + operands[i] + " (NUMBER:START:LENGTH)");
    partitions.push_back(*extent);
  }
  std::string device = loop_attach_partitioned(operands[0], partitions);
  if (device.empty()) return 1;
  std::printf("%s\n", device.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command given");
  std::string command = argv[1];
  Arguments args = parse(argc, argv);
  if (!args.error.empty()) return usage(args.error);
  std::size_t operands = args.operands.size();

  if (command == "serve") {
    if (!args.config || operands != 0) return usage("serve needs --config FILE");
    std::string error;
    std::optional<SandboxConfig> config = read_config(*args.config, error);
    if (!config) {
      report(error);
      return 1;
    }
    return serve(*config);
  }
  if (command == "loop-attach") {
    if (operands != 1) return usage("loop-attach needs one image");
    std::string device = loop_attach(args.operands[0], args.read_only);
    if (device.empty()) return 1;
    std::printf("%s\n", device.c_str());
    return 0;
  }
  if (command == "loop-attach-partitioned") return attach_partitioned(args.operands);
  if (command == "loop-add") {
    if (operands != 0) return usage("loop-add takes no operand");
    std::string device = loop_add();
    if (device.empty()) return 1;
    std::printf("%s\n", device.c_str());
    return 0;
  }
  if (command == "loop-remove") {
    if (operands != 1) return usage("loop-remove needs one device");
    return loop_remove(args.operands[0], 10000) ? 0 : 1;
  }
  if (command == "loop-release") {
    if (operands != 1 || args.operands[0].empty() || args.operands[0][0] != '/')
      return usage("loop-release needs one absolute directory");
    std::vector<LoopBinding> left = release_loops_under(args.operands[0], 10000);
    for (const LoopBinding& binding : left)
      std::printf("%s %s\n", binding.device.c_str(), binding.backing_file.c_str());
    return left.empty() ? 0 : 1;
  }

  if (!args.target) return usage(command + " needs --target PID");
  std::vector<ExpectedCommand> expected;
  if (command == "check-commands") {
    if (!args.path || operands == 0) return usage("check-commands needs --path and commands");
    // Where the sources are is known outside only (the sandbox may hide it).
    for (const std::string& operand : args.operands) {
      std::optional<ExpectedCommand> one = expected_command(operand);
      if (!one) return 1;
      expected.push_back(*one);
    }
  } else if (command == "exec") {
    if (operands == 0) return usage("exec needs a program");
  } else if (command == "symlink") {
    if (operands != 2) return usage("symlink needs TARGET and PATH");
  } else if (command == "put" || command == "get" || command == "remove" || command == "umount") {
    if (operands != 1) return usage(command + " needs one path");
  } else {
    return usage("unknown command " + command);
  }

  // Read the new contents before joining: standard input is the caller's.
  std::string data;
  if (command == "put" && !read_all(STDIN_FILENO, data)) {
    report_errno("read standard input");
    return 1;
  }
  if (!join_sandbox(*args.target)) return 1;

  if (command == "exec") {
    args.run.argv = args.operands;
    return run_in_sandbox(args.run);
  }
  if (command == "check-commands") return check_commands(*args.path, expected);
  // File work runs in a child too: only a member of the sandbox's PID
  // namespace sees /proc/self there (/etc/mtab may point through it).
  return in_sandbox_child([&]() -> int {
    const std::string& path = args.operands[0];
    if (command == "put") return write_file(path, args.mode, data);
    if (command == "get") {
      int result = read_file(path, data);
      if (result == 0 && !write_all(STDOUT_FILENO, data)) return 1;
      return result;
    }
    if (command == "symlink") return make_symlink(args.operands[0], args.operands[1]);
    if (command == "remove") return remove_file(path);
    return unmount(path, args.lazy ? MNT_DETACH : 0);
  });
}
