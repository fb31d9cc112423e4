// SPDX-License-Identifier: MIT
// Runs a program and prints, as JSON, its exit status, the seconds it took
// and its peak resident memory (ru_maxrss of wait4, in KiB). The program is
// started with vfork, so whatever this launcher holds counts as the child's
// until the exec: the launcher is linked statically and uses the C library
// only, which keeps that share to a few pages.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>

extern char** environ;

namespace {

double now_seconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: peak_rss PROGRAM ARGS...\n");
    return 2;
  }
  double start = now_seconds();
  pid_t pid;
  if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
    std::perror(argv[1]);
    return 2;
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("wait4");
    return 2;
  }
  double seconds = now_seconds() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("{\"status\": %d, \"seconds\": %.6f, \"max_rss_kb\": %ld}\n", code, seconds,
              usage.ru_maxrss);
  return 0;
}
