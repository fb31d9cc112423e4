// Runs a program and prints, as JSON, its exit status, the seconds it took
// and its peak resident memory (ru_maxrss of wait4, in KiB). The program is
// started with vfork, so the little this launcher itself holds is all that
// the kernel may count from before the exec.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: peak_rss PROGRAM ARGS...\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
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
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("{\"status\": %d, \"seconds\": %.6f, \"max_rss_kb\": %ld}\n", code, seconds,
              usage.ru_maxrss);
  return 0;
}
