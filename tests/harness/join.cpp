// SPDX-License-Identifier: MIT
#include "join.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "files.h"
#include "support/handles.h"

// Moves the calling process into the namespaces of a running sandbox holder and then works there,
// running programs, changing files and checking what PATH finds. The join changes the process for
// good, so what depends on the outside, such as recording a command's device and inode, has to
// happen before it. The PID namespace applies only to children made after the join, which is why
// programs and callbacks run in a forked child. Failures are reported where they occur and come
// back as false, an absent value or a nonzero status that can serve as an exit code.
extern char** environ;

namespace tarnwick::harness {
namespace {

// Both the blocked set and the forwarding in run_in_sandbox come from this list, so a signal added
// here is covered by both.
constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

UniqueFd open_namespace(pid_t pid, const char* kind) {
  std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) report_errno("open " + path);
  return fd;
}

// Stat on an open namespace descriptor gives the namespace's own device and inode, so equal pairs
// mean one and the same namespace.
bool same_file(int fd, const char* path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The directory of `path` reached without any symbolic link: a link there
// could lead a write meant for the sandbox's own layers onto the host.
bool plain_parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) {
    report(path + ": not an absolute path");
    return false;
  }
  // "/etc/mtab" has its last slash at 4 and gives "/etc"; "/mtab" has it at 0 and gives "/"
  // instead of an empty string.
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  char real[PATH_MAX];
  if (::realpath(parent.c_str(), real) == nullptr) {
    report_errno("resolve " + parent);
    return false;
  }
  // The text must already be in resolved form, so "/etc/../run/x" and "/etc//mtab" are refused
  // too, although no link is involved.
  if (parent != real) {
    report(parent + " leads through a symbolic link (to " + real + ")");
    return false;
  }
  return true;
}

}  // namespace

bool join_sandbox(pid_t target) {
  if (target <= 1) {
    report("bad target process");
    return false;
  }
  // All three are opened before the first setns, while /proc still shows the target under the
  // number the caller knows.
  UniqueFd mnt = open_namespace(target, "mnt");
  UniqueFd pid = open_namespace(target, "pid");
  // Not compared with our own below: a sandbox built without a network namespace shares the
  // host's.
  UniqueFd net = open_namespace(target, "net");
  if (!mnt || !pid || !net) return false;
  // A wrong process number must not turn into running things on the host.
  if (same_file(mnt.get(), "/proc/self/ns/mnt") || same_file(pid.get(), "/proc/self/ns/pid")) {
    report("process " + std::to_string(target) + " is not a sandbox holder");
    return false;
  }
  if (::setns(pid.get(), CLONE_NEWPID) != 0) {
    report_errno("join PID namespace");
    return false;
  }
  if (::setns(net.get(), CLONE_NEWNET) != 0) {
    report_errno("join network namespace");
    return false;
  }
  // Last: after this, /proc is the sandbox's (possibly a replaced one).
  if (::setns(mnt.get(), CLONE_NEWNS) != 0) {
    report_errno("join mount namespace");
    return false;
  }
  return true;
}

int run_in_sandbox(const RunRequest& request) {
  sigset_t waited;
  sigemptyset(&waited);
  for (int signal : kPassedOn) sigaddset(&waited, signal);
  sigaddset(&waited, SIGCHLD);
  sigset_t previous;
  // Blocked before the fork, so that a signal arriving at once, even the SIGCHLD of a very short
  // child, stays pending for sigwaitinfo.
  sigprocmask(SIG_BLOCK, &waited, &previous);

  std::vector<char*> argv;
  // The pointers borrow the request's strings, which must stay unchanged until exec. The request
  // needs at least one argument, as the child uses the first as the program.
  for (const std::string& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& item : request.environment)
    envp.push_back(const_cast<char*>(item.c_str()));
  envp.push_back(nullptr);

  pid_t child = ::fork();
  if (child < 0) {
    report_errno("fork");
    return 1;
  }
  if (child == 0) {
    // Killed with us if we are killed (a test's time-out); lost on a
    // set-user-ID exec, where the holder's teardown still ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A blocked mask survives exec; without this the program would never receive the signals
    // passed on to it.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (::chdir(request.cwd.c_str()) != 0) {
      report_errno("chdir " + request.cwd);
      ::_exit(127);
    }
    if (request.uid) {
      // Groups go first and the user last, since giving up root also gives up the right to change
      // groups. Uid 1000 without a gid gets gid 1000 and 1000 as its sole supplementary group.
      gid_t gid = request.gid.value_or(static_cast<gid_t>(*request.uid));
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(*request.uid) != 0) {
        report_errno("become uid " + std::to_string(*request.uid));
        ::_exit(127);
      }
    }
    // execvp searches the PATH of the environment it runs in: give it the
    // child's.
    environ = envp.data();
    ::execvp(argv[0], argv.data());
    report_errno("run " + request.argv[0]);
    ::_exit(127);
  }

  while (true) {
    siginfo_t info;
    int signal = sigwaitinfo(&waited, &info);
    if (signal < 0) continue;
    if (signal != SIGCHLD) {
      ::kill(child, signal);
      continue;
    }
    int status = 0;
    // SIGCHLD also comes when the child merely stops or continues; waitpid then returns 0 and the
    // loop goes on.
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done != child) continue;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // End the same way, so the caller sees the signal, without a core file.
    int ended_by = WTERMSIG(status);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(ended_by, SIG_DFL);
    // The signal may be one of those blocked above, and raise would then only leave it pending.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, ended_by);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(ended_by);
    // Reached only if raise returns: SIGTERM, number 15, gives 143.
    return 128 + ended_by;
  }
}

int in_sandbox_child(const std::function<int()>& work) {
  // Text still buffered would be copied into the child and printed twice.
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child < 0) {
    report_errno("fork");
    return 1;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int result = work();
    // _exit does not flush stdio, so output of the work would be lost. Only the low eight bits of
    // the result reach the parent.
    std::fflush(stdout);
    ::_exit(result);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      report_errno("wait");
      return 1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int write_file(const std::string& path, unsigned mode, const std::string& data) {
  // The parents are made first because realpath fails on a missing directory.
  if (!make_parents(path) || !plain_parent(path)) return 1;
  // Replace a symbolic link rather than write through it: the tests set
  // /etc/mtab to a regular file this way after making it a link.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
  // O_NOFOLLOW makes the open fail should a link still be there. The umask can narrow the mode
  // given here, and an existing file keeps its old one, hence the fchmod.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd || ::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), data) || fd.reset() != 0) {
    report_errno("write " + path);
    return 1;
  }
  return 0;
}

int read_file(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A missing file is an answer, not a failure, so nothing is reported.
    if (errno == ENOENT) return 3;
    report_errno("open " + path);
    return 1;
  }
  if (!read_all(fd.get(), out)) {
    report_errno("read " + path);
    return 1;
  }
  return 0;
}

int make_symlink(const std::string& target, const std::string& path) {
  if (!make_parents(path) || !plain_parent(path)) return 1;
  // symlink does not replace an existing name, so the old entry goes first.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    report_errno("remove " + path);
    return 1;
  }
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    report_errno("symlink " + path);
    return 1;
  }
  return 0;
}

int remove_file(const std::string& path) {
  if (!plain_parent(path)) return 1;
  // A file already gone counts as removed, whereas a missing parent directory has failed above.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    report_errno("remove " + path);
    return 1;
  }
  return 0;
}

std::optional<ExpectedCommand> expected_command(const std::string& operand) {
  std::size_t equals = operand.find('=');
  // The name is later appended to PATH directories, so it may hold no slash: "a/b=/c" has one at
  // 1, before the equals sign at 3.
  if (equals == 0 || equals == std::string::npos ||
      operand.find('/') < equals || operand.size() == equals + 1) {
    report("bad command " + operand + " (NAME=/PATH)");
    return std::nullopt;
  }
  ExpectedCommand command{operand.substr(0, equals), operand.substr(equals + 1)};
  struct stat st {};
  if (::stat(command.source.c_str(), &st) != 0) {
    report_errno(command.source);
    return std::nullopt;
  }
  command.device = st.st_dev;
  command.inode = st.st_ino;
  return command;
}

int check_commands(const std::string& search, const std::vector<ExpectedCommand>& commands) {
  int status = 0;
  for (const ExpectedCommand& command : commands) {
    std::string found;
    struct stat st {};
    // For "/a:/b" the start moves from 0 to 3 to 6, past the size of 5, which ends the search. The
    // first hit ends it too, leaving st describing the file found.
    for (std::size_t start = 0; found.empty() && start <= search.size();) {
      std::size_t end = search.find(':', start);
      if (end == std::string::npos) end = search.size();
      std::string dir = search.substr(start, end - start);
      start = end + 1;
      // An empty entry would mean the working directory: never a command
      // of ours.
      if (dir.empty()) continue;
      std::string path = dir + "/" + command.name;
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(path.c_str(), X_OK) == 0)
        found = path;
    }
    if (found.empty()) {
      report("no " + command.name + " on PATH (" + search + ") inside the sandbox, where " +
             command.source + " was to be: refusing to run anything");
      status = 1;
    } else if (st.st_dev != command.device || st.st_ino != command.inode) {
      report(command.name + " on PATH inside the sandbox is " + found + ", not " +
             command.source + ": refusing to run anything");
      status = 1;
    }
  }
  return status;
}

int unmount(const std::string& path, int flags) {
  if (::umount2(path.c_str(), flags) != 0) {
    report_errno("umount " + path);
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::harness
