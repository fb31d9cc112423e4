// SPDX-License-Identifier: MIT
// The private world of the NFS tests that talk to real servers: this test
// program moves itself into new network, mount, PID and UTS namespaces
// (loopback up, a private tmpfs on /run), so the servers it starts see only
// it, leave nothing behind on the host, and die with it.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::testing {

inline std::filesystem::path build_directory() {
  // <build>/tests/unit/unit_nfs
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
}

inline std::filesystem::path source_directory() {
  std::ifstream cache(build_directory() / "CMakeCache.txt");
  std::string line;
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  while (std::getline(cache, line)) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return {};
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::filesystem::path ganesha_root() { return build_directory() / "nfs-servers/ganesha"; }

// Whether nfs-ganesha could be unpacked before the network went private.
inline bool ganesha_fetched = false;

class PrivateWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "the NFS tests need root for their namespaces";
    // The server packages come from the Debian mirror, which the private
    // network below cannot reach: unpack them first (once per build tree).
    std::string fetch = (source_directory() / "tests/harness/nfs_ganesha.sh").string() +
                        " fetch " + ganesha_root().string();
    ganesha_fetched = std::system(fetch.c_str()) == 0;
    ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUTS), 0)
        << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=755"), 0) << std::strerror(errno);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &request), 0);
    request.ifr_flags |= IFF_UP;
    ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &request), 0);
    close(fd);
    // The first child is the namespace's init: when it ends, the kernel
    // ends every server. It ends when this program does, seen as the end of
    // a pipe only this program holds (a death signal would not do: the
    // kernel keeps those from a namespace's init).
    int lifeline[2];
    ASSERT_EQ(pipe2(lifeline, O_CLOEXEC), 0);
    pid_t init = fork();
    ASSERT_GE(init, 0);
    if (init == 0) {
      close(lifeline[1]);
      // Not holding the test runner's output pipes open either.
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      char byte;
      while (read(lifeline[0], &byte, 1) != 0) {
      }
      _exit(0);
    }
    close(lifeline[0]);
  }
};

// One server process, stopped when the object goes.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }

  // Starts argv and waits (up to `seconds`) for a first line beginning with
  // "ready". Returns that line, or "" when the server did not get ready.
  std::string start(const std::vector<std::string>& argv, int seconds = 20) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "";
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setpgid(0, 0);
      dup2(pipe_fds[1], 1);
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    std::string line;
    pollfd wait_for{pipe_fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&wait_for, 1, seconds * 1000) > 0) {
      char chunk[256];
      ssize_t got = read(pipe_fds[0], chunk, sizeof(chunk));
      if (got <= 0) break;
      line.append(chunk, static_cast<std::size_t>(got));
    }
    close(pipe_fds[0]);
    return line.rfind("ready", 0) == 0 ? line.substr(0, line.find('\n')) : "";
  }

  void stop() {
    if (pid_ <= 0) return;
    // The whole group: the ganesha launcher's rpcbind and server go too.
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    kill(-pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace tarnwick::testing
