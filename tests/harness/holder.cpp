// SPDX-License-Identifier: MIT
#include "holder.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "files.h"
#include "loops.h"
#include "support/handles.h"

namespace tarnwick::harness {
namespace {

bool do_mount(const std::string& source, const std::string& target, const char* type,
              unsigned long flags, const std::string& data = {}) {
  if (::mount(source.c_str(), target.c_str(), type, flags,
              data.empty() ? nullptr : data.c_str()) == 0)
    return true;
  report_errno("mount " + source + " on " + target + (data.empty() ? "" : " (" + data + ")"));
  return false;
}

bool bring_up_loopback() {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!sock || ::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) {
    report_errno("read flags of lo");
    return false;
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) {
    report_errno("bring lo up");
    return false;
  }
  return true;
}

// The real directory behind a path that may be a symbolic link (/sbin is one
// on merged-/usr systems): an overlay must sit on the directory itself.
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return path;
  return buffer;
}

bool mount_overlay(const std::string& target, const Overlay& layer, const std::string& base) {
  std::string upper = layer.upper;
  std::string work = layer.work;
  if (!layer.tmpfs_size.empty()) {
    // A small tmpfs as the writable layer lets tests fill /etc up; the seed
    // prepared on the host is copied into it.
    std::string holder = base + "/.layer" + target;
    for (std::size_t i = base.size() + 7; i < holder.size(); ++i)
      if (holder[i] == '/') holder[i] = '-';
    if (::mkdir(holder.c_str(), 0700) != 0 && errno != EEXIST) {
      report_errno("mkdir " + holder);
      return false;
    }
    if (!do_mount("tmpfs", holder, "tmpfs", MS_NOSUID | MS_NODEV,
                  "size=" + layer.tmpfs_size + ",mode=0700"))
      return false;
    upper = holder + "/upper";
    work = holder + "/work";
    if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0700) != 0) {
      report_errno("mkdir in " + holder);
      return false;
    }
    if (!copy_tree(layer.upper, upper)) return false;
  }
  std::string lower = resolved(target);
  return do_mount("overlay", lower, "overlay", 0,
                  "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work);
}

bool make_dev_tree(const SandboxConfig& config) {
  if (!do_mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755,size=1m")) return false;
  for (const DevNode& node : config.dev_nodes) {
    std::string path = "/dev/" + node.name;
    mode_t type = node.kind == 'b' ? S_IFBLK : S_IFCHR;
    if (!make_parents(path)) return false;
    if (::mknod(path.c_str(), type | (node.mode & 07777), makedev(node.major, node.minor)) != 0 ||
        ::chmod(path.c_str(), node.mode & 07777) != 0) {
      report_errno("mknod " + path);
      return false;
    }
  }
  return true;
}

bool make_proc(const SandboxConfig& config) {
  // A proc of the new PID namespace, so /proc/self and the process list are
  // the sandbox's own.
  if (!do_mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)) return false;
  for (const ProcBind& bind : config.proc_binds) {
    if (!do_mount(bind.source, "/proc/" + bind.name, nullptr, MS_BIND)) return false;
  }
  if (config.proc_tree) {
    if (!do_mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  "mode=0555,size=4m"))
      return false;
    if (!copy_tree(*config.proc_tree, "/proc")) return false;
  }
  return true;
}

bool make_suid_copies(const SandboxConfig& config) {
  for (const SuidCopy& copy : config.suid_copies) {
    // A tmpfs of our own: wherever the test directory lives, this mount does
    // not carry nosuid, and the copy is root's whatever owns the source.
    if (!do_mount("tmpfs", copy.dir, "tmpfs", MS_NODEV, "mode=0755")) return false;
    if (!copy_file(copy.source, copy.dir + "/" + copy.name, 04755)) return false;
  }
  return true;
}

// Binds each file over its target and checks that the target is now that
// very file: a test that means to run the built command through a path some
// program calls must never reach the system's own command there.
bool bind_files_over(const SandboxConfig& config) {
  for (const BindOver& bind : config.binds_over) {
    if (!do_mount(bind.source, bind.target, nullptr, MS_BIND)) return false;
    struct stat source;
    struct stat target;
    if (::stat(bind.source.c_str(), &source) != 0 || ::stat(bind.target.c_str(), &target) != 0 ||
        source.st_dev != target.st_dev || source.st_ino != target.st_ino) {
      report("bind of " + bind.source + " over " + bind.target + " not in place");
      return false;
    }
  }
  return true;
}

// The `command` sources, held open before anything is mounted: the layers
// mounted afterwards may hide the paths that name them (a build under /tmp
// behind the private /tmp).
bool open_commands(const SandboxConfig& config, std::vector<UniqueFd>& held) {
  for (const CommandBind& command : config.commands) {
    UniqueFd fd(::open(command.source.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      report_errno("open " + command.source);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      report(command.source + " is not a regular file");
      return false;
    }
    held.push_back(std::move(fd));
  }
  return true;
}

// Binds each held source at kCommandsDir/NAME, read-only. A bind is the very
// file (same device and inode), which is how a check from outside tells the
// built command from any other of the same name.
bool bind_commands(const SandboxConfig& config, const std::vector<UniqueFd>& held) {
  if (config.commands.empty()) return true;
  std::string dir = kCommandsDir;
  if (!make_parents(dir + "/")) return false;
  for (std::size_t i = 0; i < held.size(); ++i) {
    std::string target = dir + "/" + config.commands[i].name;
    UniqueFd placeholder(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    if (!placeholder) {
      report_errno("create " + target);
      return false;
    }
    // /proc is still the host's here: /proc/self names the holder there.
    std::string source = "/proc/self/fd/" + std::to_string(held[i].get());
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      report_errno("bind " + config.commands[i].source + " on " + target);
      return false;
    }
  }
  return true;
}

// Runs in the holder, inside the new namespaces.
bool build_sandbox(const SandboxConfig& config) {
  // Nothing done here may reach the host's mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    report_errno("make / private");
    return false;
  }
  std::vector<UniqueFd> commands;
  if (!open_commands(config, commands)) return false;
  if (config.net && !bring_up_loopback()) return false;
  if (!make_suid_copies(config)) return false;
  if (config.etc && !mount_overlay("/etc", *config.etc, config.base)) return false;
  if (config.sbin && !mount_overlay("/sbin", *config.sbin, config.base)) return false;
  if (!bind_files_over(config)) return false;
  // The commands' directory lies in /run: never the host's.
  if ((config.private_run || !config.commands.empty()) &&
      !do_mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m"))
    return false;
  if (!bind_commands(config, commands)) return false;
  // No size limit beyond tmpfs's own (half the memory): images made here are
  // sparse, and a full /tmp would only fail the program that filled it.
  if (config.private_tmp && !do_mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"))
    return false;
  if (config.dev_tree && !make_dev_tree(config)) return false;
  // /proc last: a replaced /proc would hide what the steps above read.
  if (!make_proc(config)) return false;
  return ::chdir("/") == 0;
}

[[noreturn]] void holder_main(const SandboxConfig& config, int ready_fd) {
  // Our parent dying (however it dies) takes the sandbox down with it.
  // (Should it already be gone, the ready write below fails and ends us.)
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int flags = CLONE_NEWNS | (config.net ? CLONE_NEWNET : 0);
  if (::unshare(flags) != 0) {
    report_errno("unshare");
    ::_exit(1);
  }
  if (!build_sandbox(config)) ::_exit(1);

  // Keep no descriptor of the test's pipes: the holder must not keep a
  // reader of our standard output waiting.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) null = ::open("/", O_RDONLY | O_CLOEXEC);
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);

  if (!write_all(ready_fd, "ok\n")) ::_exit(1);
  ::close(ready_fd);

  // As PID 1 of the namespace the holder inherits every orphan: reap them.
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  sigprocmask(SIG_SETMASK, &children, nullptr);
  while (true) {
    siginfo_t info;
    sigwaitinfo(&children, &info);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

struct NamespaceId {
  dev_t dev = 0;
  ino_t ino = 0;
};

NamespaceId namespace_of(pid_t pid, const char* kind) {
  struct stat st {};
  std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// A process by number and start time: numbers are reused, the pair is not.
struct Member {
  pid_t pid = 0;
  std::string start;
  bool operator==(const Member&) const = default;
};

std::string start_time(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd || !read_all(fd.get(), text)) return {};
  // Field 22; the command name (field 2, in parentheses) may hold spaces.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    std::size_t begin = text.find_first_not_of(' ', at);
    if (begin == std::string::npos) return {};
    at = text.find(' ', begin);
    if (field == 22) return text.substr(begin, at == std::string::npos ? at : at - begin);
  }
  return {};
}

// Processes in either of the sandbox's namespaces (a `sandbox exec` process
// joined the mount namespace without being in the PID namespace). A
// namespace's inode number is only reused after it is gone, so callers look
// namespaces up while they are alive or keep a reference to them.
std::vector<Member> processes_in(const NamespaceId& mnt, const NamespaceId& pid_ns) {
  std::vector<Member> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long number = std::strtol(entry->d_name, &end, 10);
    if (number <= 0 || *end != '\0') continue;
    pid_t pid = static_cast<pid_t>(number);
    for (auto [kind, id] : {std::pair{"mnt", mnt}, std::pair{"pid", pid_ns}}) {
      NamespaceId seen = namespace_of(pid, kind);
      if (id.ino != 0 && seen.ino == id.ino && seen.dev == id.dev) {
        found.push_back({pid, start_time(pid)});
        break;
      }
    }
  }
  ::closedir(proc);
  return found;
}

bool still_running(const Member& member) {
  return ::kill(member.pid, 0) == 0 && start_time(member.pid) == member.start;
}

// `pid_ns` must be held open by the caller (so its number stays ours); the
// mount namespace is not (a reference would keep its mounts), so its
// members are taken before the holder goes.
int tear_down(const SandboxConfig& config, pid_t holder, bool holder_reaped,
              const NamespaceId& mnt, const NamespaceId& pid_ns,
              const std::vector<LoopBinding>& loops_before) {
  // A holder that died on its own may have taken the mount namespace (and
  // so the meaning of its number) with it.
  std::vector<Member> members = processes_in(holder_reaped ? NamespaceId{} : mnt, pid_ns);
  if (!holder_reaped) {
    ::kill(holder, SIGKILL);
    while (::waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  int status = 0;
  std::vector<Member> left;
  int patience = static_cast<int>(config.patience_ms);
  for (int waited = 0; waited <= patience; waited += 50) {
    left = processes_in(NamespaceId{}, pid_ns);
    for (const Member& member : members) {
      if (member.pid != holder && still_running(member) &&
          std::find(left.begin(), left.end(), member) == left.end())
        left.push_back(member);
    }
    if (left.empty()) break;
    timespec pause{0, 50 * 1000000L};
    ::nanosleep(&pause, nullptr);
  }
  for (const Member& member : left) {
    report("process " + std::to_string(member.pid) + " is still in the sandbox");
    status = 2;
  }
  // The namespace's mounts go with its last process, but the kernel drops
  // them (and so closes their loop devices) a little later: wait for that.
  std::vector<LoopBinding> stuck = release_loops_under(config.base, patience);
  if (config.release_new_loops) {
    std::vector<LoopBinding> more =
        release_loops([&] { return loops_bound_since(loops_before); }, patience);
    stuck.insert(stuck.end(), more.begin(), more.end());
  }
  for (const LoopBinding& binding : stuck) {
    report("loop device " + binding.device + " still bound to " + binding.backing_file);
    status = 2;
  }
  return status;
}

}  // namespace

int serve(const SandboxConfig& config) {
  sigset_t waited;
  sigemptyset(&waited);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&waited, signal);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &waited, &previous);
  // The test runner dying must still tear the sandbox down.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // What was bound before the sandbox existed is not the sandbox's.
  std::vector<LoopBinding> loops_before;
  if (config.release_new_loops) loops_before = bound_loops();

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    report_errno("pipe");
    return 1;
  }
  if (::unshare(CLONE_NEWPID) != 0) {
    report_errno("unshare PID namespace");
    return 1;
  }
  pid_t holder = ::fork();
  if (holder < 0) {
    report_errno("fork");
    return 1;
  }
  if (holder == 0) {
    ::close(ready[0]);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    holder_main(config, ready[1]);
  }
  ::close(ready[1]);
  std::string answer;
  read_all(ready[0], answer);
  ::close(ready[0]);
  NamespaceId mnt = namespace_of(holder, "mnt");
  NamespaceId pid_ns = namespace_of(holder, "pid");
  UniqueFd pid_ns_reference(
      ::open(("/proc/" + std::to_string(holder) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC));
  if (answer != "ok\n") {
    tear_down(config, holder, false, mnt, pid_ns, loops_before);
    report("the sandbox could not be built");
    return 1;
  }
  std::printf("ready %d\n", static_cast<int>(holder));
  std::fflush(stdout);

  bool reaped = false;
  while (true) {
    siginfo_t info;
    int signal = sigwaitinfo(&waited, &info);
    if (signal == SIGCHLD) {
      if (::waitpid(holder, nullptr, WNOHANG) != holder) continue;
      reaped = true;
      report("the sandbox holder ended on its own");
      tear_down(config, holder, reaped, mnt, pid_ns, loops_before);
      return 2;
    }
    if (signal > 0) break;
  }
  return tear_down(config, holder, reaped, mnt, pid_ns, loops_before);
}

}  // namespace tarnwick::harness
