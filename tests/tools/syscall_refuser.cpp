// SPDX-License-Identifier: MIT
// Runs a program with some system calls refused by a seccomp filter, to show
// what the command does when the kernel says no at a given step, or with
// uname(2) telling another kernel release.
//
//   syscall_refuser [--uid U --gid G] [--release TEXT] [--log-fsconfig FILE]
//                   [--refuse RULE ...] -- PROGRAM ARGS...
//
// --release TEXT: uname(2) of the program and its children answers with
// TEXT as the release (the rest as the kernel says).
// --log-fsconfig FILE: each fsopen(2) and fsconfig(2) of theirs is written
// to FILE as it is made ("fsopen TYPE", "fsconfig KEY=VALUE", "fsconfig
// KEY", "fsconfig create"), and then goes on to the kernel as it was, so
// that a test sees the order of the calls.
// A helper process, outside the filter and with its standard streams on
// /dev/null, handles those calls through the filter's listener until the
// last filtered process has gone; the program itself is the process that
// was started.
//
// RULE is NAME=ERRNO (every call of NAME fails with ERRNO), NAME@N&MASK=ERRNO
// (only calls whose argument N has a bit of MASK set) or NAME@N==VALUE=ERRNO
// (only calls whose argument N equals VALUE); only the low 32 bits of the
// argument are compared. ERRNO is a number or a name such as EPERM.
//
// Run as root: the filter goes on without no_new_privs, so that with --uid a
// set-user-ID program started afterwards still gains its privilege. The
// uid and gid are taken on only after the filter is in place.
#include <errno.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/mount.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/descriptor_passing.h"

namespace {

#if defined(__x86_64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_I386;
#else
#error "syscall_refuser knows x86 only"
#endif

struct Named {
  const char* name;
  long value;
};

const Named syscalls[] = {
    {"mount", SYS_mount},         {"umount2", SYS_umount2},   {"ioctl", SYS_ioctl},
    {"openat2", SYS_openat2},     {"fsopen", SYS_fsopen},     {"fsconfig", SYS_fsconfig},
    {"fsmount", SYS_fsmount},     {"move_mount", SYS_move_mount},
    {"open_tree", SYS_open_tree}, {"mount_setattr", SYS_mount_setattr},
    {"statx", SYS_statx},         {"fchmod", SYS_fchmod},
    {"uname", SYS_uname},
};

const Named errnos[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},       {"EBUSY", EBUSY},
    {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS}, {"ENOTTY", ENOTTY}, {"EACCES", EACCES},
    {"ENOMEM", ENOMEM}, {"EROFS", EROFS},   {"ENODEV", ENODEV},
};

struct Rule {
  long syscall = -1;
  int argument = -1;  // -1: every call
  bool equal = false; // compare the argument for equality, else by mask
  unsigned value = 0;
  unsigned error = 0;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "syscall_refuser: %s\n", why);
  std::exit(125);
}

long lookup(const Named* table, std::size_t count, const std::string& name) {
  for (std::size_t i = 0; i < count; ++i)
    if (name == table[i].name) return table[i].value;
  char* end = nullptr;
  long number = std::strtol(name.c_str(), &end, 0);
  if (name.empty() || *end != '\0') usage(("unknown name " + name).c_str());
  return number;
}

Rule parse_rule(const std::string& text) {
  Rule rule;
  std::size_t last_equals = text.rfind('=');
  if (last_equals == std::string::npos || last_equals == 0) usage("a rule needs =ERRNO");
  rule.error = static_cast<unsigned>(
      lookup(errnos, std::size(errnos), text.substr(last_equals + 1)));
  std::string call = text.substr(0, last_equals);
  // "==" leaves its second "=" before ERRNO's.
  if (!call.empty() && call.back() == '=') call.pop_back();
  std::size_t at = call.find('@');
  rule.syscall = lookup(syscalls, std::size(syscalls), call.substr(0, at));
  if (at == std::string::npos) return rule;
  std::string test = call.substr(at + 1);
  std::size_t op = test.find_first_of("&=");
  if (op == std::string::npos) usage("an argument test is @N&MASK or @N==VALUE");
  rule.argument = std::atoi(test.substr(0, op).c_str());
  if (rule.argument < 0 || rule.argument > 5) usage("arguments are 0 to 5");
  rule.equal = test[op] == '=';
  std::string value = test.substr(op + (rule.equal ? 2 : 1));
  rule.value = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 0));
  return rule;
}

std::vector<sock_filter> build_filter(const std::vector<Rule>& rules, bool notify_uname,
                                      bool notify_fsconfig) {
  std::vector<sock_filter> program;
  auto load = [&](unsigned offset) {
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
  };
  load(offsetof(seccomp_data, arch));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const Rule& rule : rules) {
    // Each rule is a block that falls through to the next one on no match.
    std::vector<sock_filter> block;
    block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    std::size_t skip_at = block.size();
    block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(rule.syscall), 0, 0));
    std::vector<std::size_t> misses = {skip_at};
    if (rule.argument >= 0) {
      // The low word of a 64-bit argument comes first on little-endian x86.
      block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                               static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * rule.argument)));
      misses.push_back(block.size());
      block.push_back(BPF_JUMP(BPF_JMP | (rule.equal ? BPF_JEQ : BPF_JSET) | BPF_K, rule.value, 0, 0));
    }
    block.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (rule.error & SECCOMP_RET_DATA)));
    for (std::size_t miss : misses)
      block[miss].jf = static_cast<unsigned char>(block.size() - miss - 1);
    program.insert(program.end(), block.begin(), block.end());
  }
  std::vector<long> notified;
  if (notify_uname) notified.push_back(SYS_uname);
  if (notify_fsconfig) {
    notified.push_back(SYS_fsopen);
    notified.push_back(SYS_fsconfig);
  }
  for (long call : notified) {
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// A NUL-terminated text of process `pid` at `address`, at most 255 bytes.
std::string remote_text(pid_t pid, std::uint64_t address) {
  std::string text;
  char chunk[64];
  while (address != 0 && text.size() < 255) {
    iovec local{chunk, sizeof chunk};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), sizeof chunk};
    ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got <= 0) break;
    const char* end = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<size_t>(got)));
    text.append(chunk, end != nullptr ? static_cast<size_t>(end - chunk) : static_cast<size_t>(got));
    if (end != nullptr) break;
    address += static_cast<std::uint64_t>(got);
  }
  return text;
}

// The log line of a notified fsopen or fsconfig call.
std::string call_line(const seccomp_notif& request) {
  const auto& args = request.data.args;
  pid_t pid = static_cast<pid_t>(request.pid);
  if (request.data.nr == SYS_fsopen) return "fsopen " + remote_text(pid, args[0]);
  switch (static_cast<unsigned>(args[1])) {
    case FSCONFIG_SET_STRING:
      return "fsconfig " + remote_text(pid, args[2]) + "=" + remote_text(pid, args[3]);
    case FSCONFIG_SET_FLAG:
      return "fsconfig " + remote_text(pid, args[2]);
    case FSCONFIG_CMD_CREATE:
      return "fsconfig create";
    default:
      return "fsconfig command " + std::to_string(args[1]);
  }
}

// The helper's loop: each uname(2) of a filtered process gets this
// machine's answer with `release` in it, written into the caller's memory;
// each fsopen(2) and fsconfig(2) is written to `log` and goes on. Ends when
// no filtered process is left (the listener hangs up).
[[noreturn]] void answer_calls(int listener, const std::string& release, int log) {
  seccomp_notif_sizes sizes{};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) _exit(1);
  std::vector<char> request_space(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> response_space(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  for (;;) {
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (waiting.revents & (POLLHUP | POLLERR | POLLNVAL)) _exit(0);
    std::fill(request_space.begin(), request_space.end(), 0);
    auto* request = reinterpret_cast<seccomp_notif*>(request_space.data());
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) continue;
    std::fill(response_space.begin(), response_space.end(), 0);
    auto* response = reinterpret_cast<seccomp_notif_resp*>(response_space.data());
    response->id = request->id;
    if (request->data.nr != SYS_uname) {
      std::string line = call_line(*request) + "\n";
      if (write(log, line.data(), line.size()) < 0) response->error = -EIO;
      response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
      continue;
    }
    utsname name{};
    uname(&name);
    std::snprintf(name.release, sizeof name.release, "%s", release.c_str());
    iovec local{&name, sizeof name};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(request->data.args[0])),
                 sizeof name};
    if (process_vm_writev(request->pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof name))
      response->error = -EFAULT;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
  }
}

// Forks the helper that answers uname(2) and logs the context calls, and
// installs the filter with its listener here; the helper gets the
// listener over a socket. False after saying why.
bool install_with_helper(sock_fprog& filter, const std::string& release, const std::string& log) {
  int log_fd = -1;
  if (!log.empty()) {
    log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      std::perror(("syscall_refuser: " + log).c_str());
      return false;
    }
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("syscall_refuser: socketpair");
    return false;
  }
  pid_t helper = fork();
  if (helper < 0) {
    std::perror("syscall_refuser: fork");
    return false;
  }
  if (helper == 0) {
    close(pair[0]);
    int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int stream = 0; stream < 3; ++stream) dup2(quiet, stream);
    // Out of the program's process group and session: a signal to the
    // program's group does not reach it; it ends with the last filtered
    // process.
    setsid();
    tarnwick::PassedDescriptor passed = tarnwick::receive_descriptor(pair[1]);
    if (passed.code != 0 || !passed.fd) _exit(1);
    int listener = passed.fd.release();
    answer_calls(listener, release, log_fd);
  }
  close(pair[1]);
  if (log_fd >= 0) close(log_fd);
  int listener = static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
  if (listener < 0) {
    std::perror("syscall_refuser: seccomp");
    return false;
  }
  bool sent = tarnwick::send_descriptor(pair[0], 0, listener);
  close(listener);
  close(pair[0]);
  if (!sent) std::perror("syscall_refuser: sending the listener");
  // The helper is not this program's child once it has exec'd; it is
  // reaped by whoever inherits it.
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Rule> rules;
  long uid = -1;
  long gid = -1;
  std::string release;
  std::string log;
  int at = 1;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
    std::string option = argv[at];
    if (at + 1 >= argc) usage("an option lacks its value");
    if (option == "--refuse")
      rules.push_back(parse_rule(argv[++at]));
    else if (option == "--uid")
      uid = std::strtol(argv[++at], nullptr, 10);
    else if (option == "--gid")
      gid = std::strtol(argv[++at], nullptr, 10);
    else if (option == "--release")
      release = argv[++at];
    else if (option == "--log-fsconfig")
      log = argv[++at];
    else
      usage(("unknown option " + option).c_str());
  }
  if (at + 1 >= argc) usage("no program given after --");

  std::vector<sock_filter> program = build_filter(rules, !release.empty(), !log.empty());
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (!release.empty() || !log.empty()) {
    if (!install_with_helper(filter, release, log)) return 125;
  } else if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::perror("syscall_refuser: seccomp");
    return 125;
  }
  // The groups as the sandbox's exec --uid leaves them: the gid alone.
  gid_t group = static_cast<gid_t>(gid);
  if (gid >= 0 && (setgroups(1, &group) != 0 || setgid(group) != 0)) {
    std::perror("syscall_refuser: setgid");
    return 125;
  }
  if (uid >= 0 && setuid(static_cast<uid_t>(uid)) != 0) {
    std::perror("syscall_refuser: setuid");
    return 125;
  }
  execv(argv[at + 1], argv + at + 1);
  std::perror("syscall_refuser: exec");
  return 127;
}
