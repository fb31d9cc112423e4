// SPDX-License-Identifier: MIT
// Runs a program under ptrace and, once it has returned successfully from a
// given system call, runs a hook program at the entry of its next system
// call, while the traced program waits; then lets it go on. The next entry
// rather than the return itself: the kernel finishes some of a call's work
// (the last put of an unmounted file system, and so the release of its
// device) only on the way back to user space, after the return is reported. A test puts its own step into the exact moment
// between two steps of the command (root binding a loop device between the
// user's unmount and what follows it), without a sleep.
//
//   syscall_hook [--uid U --gid G] --after NAME --hook PROGRAM -- PROGRAM ARGS...
//
// NAME is umount2, mount, move_mount, ioctl, link or linkat. The hook runs
// as this tool runs (root), with the traced program's process ID as its one
// argument; its exit status must be 0. Once the hook has run, "hooked" and
// a newline go to this tool's standard error. Exits with the
// traced program's status; 124 when the hook failed or never ran (said on
// standard error), 125 for a usage or tracing failure.
//
// Run as root: a set-user-ID program started under a root tracer keeps its
// privilege.
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Named {
  const char* name;
  long value;
};

const Named syscalls[] = {
    {"umount2", SYS_umount2},
    {"mount", SYS_mount},
    {"move_mount", SYS_move_mount},
    {"ioctl", SYS_ioctl},
#ifdef SYS_link
    {"link", SYS_link},
#endif
    {"linkat", SYS_linkat},
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "syscall_hook: %s\n", why);
  std::exit(125);
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}

// The hook's exit status (125 when it could not be started).
int run_hook(const char* hook, pid_t traced) {
  std::string pid = std::to_string(traced);
  pid_t child = fork();
  if (child < 0) return 125;
  if (child == 0) {
    execl(hook, hook, pid.c_str(), static_cast<char*>(nullptr));
    std::perror("syscall_hook: exec of the hook");
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return 125;
  return exit_code(status);
}

}  // namespace

int main(int argc, char** argv) {
  long uid = -1;
  long gid = -1;
  long target = -1;
  const char* hook = nullptr;
  int at = 1;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
    std::string option = argv[at];
    if (at + 1 >= argc) usage("an option lacks its value");
    std::string value = argv[++at];
    if (option == "--uid") {
      uid = std::strtol(value.c_str(), nullptr, 10);
    } else if (option == "--gid") {
      gid = std::strtol(value.c_str(), nullptr, 10);
    } else if (option == "--hook") {
      hook = argv[at];
    } else if (option == "--after") {
      for (const Named& call : syscalls)
        if (value == call.name) target = call.value;
      if (target < 0) usage(("unknown system call " + value).c_str());
    } else {
      usage(("unknown option " + option).c_str());
    }
  }
  if (at + 1 >= argc || hook == nullptr || target < 0) usage("--after, --hook and a program");

  pid_t child = fork();
  if (child < 0) usage("fork failed");
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
    raise(SIGSTOP);
    gid_t group = static_cast<gid_t>(gid);
    if (gid >= 0 && (setgroups(1, &group) != 0 || setgid(group) != 0)) _exit(125);
    if (uid >= 0 && setuid(static_cast<uid_t>(uid)) != 0) _exit(125);
    execv(argv[at + 1], argv + at + 1);
    std::perror("syscall_hook: exec");
    _exit(127);
  }

  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) usage("the child did not stop");
  ptrace(PTRACE_SETOPTIONS, child, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
  long entered = -1;
  bool armed = false;
  int hook_status = -1;
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0)
      usage("PTRACE_SYSCALL failed");
    deliver = 0;
    if (waitpid(child, &status, 0) != child) usage("waitpid failed");
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int signal_number = WSTOPSIG(status);
    if (signal_number == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info {};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info) <= 0)
        usage("PTRACE_GET_SYSCALL_INFO failed");
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        if (armed) {
          hook_status = run_hook(hook, child);
          ptrace(PTRACE_DETACH, child, nullptr, nullptr);
          std::fputs("hooked\n", stderr);
          if (waitpid(child, &status, 0) != child) usage("waitpid failed");
          break;
        }
        entered = static_cast<long>(info.entry.nr);
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        armed = entered == target && info.exit.rval == 0;
        entered = -1;
      }
    } else if (signal_number == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXEC) {
      // The exec itself: nothing to pass on.
    } else if (signal_number != SIGSTOP || (status >> 16) != 0) {
      deliver = signal_number;
    }
  }
  if (hook_status != 0) {
    std::fprintf(stderr, hook_status < 0 ? "syscall_hook: the hook never ran\n"
                                         : "syscall_hook: the hook failed\n");
    return 124;
  }
  return exit_code(status);
}
