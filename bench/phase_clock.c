// SPDX-License-Identifier: MIT
/* Where a run's time goes: linked into a copy of the command and of the
 * overhead floor with -Wl,--wrap=main, it takes the monotonic clock when
 * main is entered and again when the program exits (its exit handler is
 * registered before main runs, so it runs after every other one) and
 * appends both, in nanoseconds, to the file that TARNWICK_PHASE_FILE names.
 * bench/phases.py adds the clock of the parent before the spawn and after
 * the reaping: start-up, main and exit come apart.
 *
 * The variable is read here, before the command's own main has cleaned the
 * environment. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long long main_entered;
static const char* phase_file;

static long long now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void write_phases(void) {
  long long exiting = now();
  if (phase_file == NULL) return;
  char line[64];
  int length = snprintf(line, sizeof line, "%lld %lld\n", main_entered, exiting);
  int fd = open(phase_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, (size_t)length) != length) _exit(99);
  close(fd);
}

int __real_main(int argc, char** argv, char** envp);

int __wrap_main(int argc, char** argv, char** envp) {
  main_entered = now();
  phase_file = getenv("TARNWICK_PHASE_FILE");
  atexit(write_phases);
  return __real_main(argc, argv, envp);
}
