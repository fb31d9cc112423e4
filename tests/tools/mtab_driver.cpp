// SPDX-License-Identifier: MIT
// A test driver for the mount tables and the mtab lock. It runs a sequence of
// steps against the real /etc files (so only ever inside the test sandbox),
// one step after another, each printing what it found on standard output:
//
//   lock | unlock                 mtab_lock / mtab_unlock (a failed lock: status 16)
//   append SPEC NODE TYPE OPTS    lock, append to /etc/mtab, flush, unlock
//                                 (a failed open or write ends with status 16)
//   rewrite NODE OPTS SPEC TYPE   mtab_rewrite(NODE, the entry)
//   lookup mounted|file|spec|uuid|label NAME
//                                 the entry found ("absent" when none)
//   chain mtab|fstab              every entry of the cached chain
//   missing | symlink | writable  the facts about /etc/mtab, "yes" or "no"
//   exists PATH                   "yes" or "no" (lstat)
//   sleep SECONDS                 waits, however often signals interrupt
//   say TEXT                      writes TEXT straight to descriptor 1: a marker
//                                 (standard output is held back while the
//                                 lock is held)
//   verbose                       as -v does: verbose = 1
//   stress N                      N child processes wait at a barrier, then
//                                 each appends "stress-<i>" as `append` does
//
// Entries print as one line: spec node type opts freq passno, the strings
// escaped as in the tables. The status is 0, unless a step ends the program
// through the routines' own fatal path, or a lookup found nothing (1), or a
// stress child failed (1).

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/child_wait.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "tables/mount_chain.h"
#include "tables/mount_table.h"
#include "tables/mtab_lock.h"
#include "tables/mtab_update.h"
#include "tables/paths.h"

namespace tarnwick {
namespace {

// The "verbose" step's setting, as -v gives the command.
int verbose = 0;

void print_entry(const MountEntry& entry) {
  std::printf("%s %s %s %s %d %d\n", escape_field(entry.spec).c_str(),
              escape_field(entry.node).c_str(), escape_field(entry.type).c_str(),
              escape_field(entry.opts).c_str(), entry.freq, entry.passno);
}

const char* yes_no(bool value) { return value ? "yes" : "no"; }

// The recording step of a mount: one entry appended under the lock, written
// out and checked before the lock is released.
void append_entry(const MountEntry& entry) {
  MtabLockGuard lock(verbose);
  if (!lock) std::exit(EXIT_FILEIO);
  MountTableStream mtab = mount_table_open(MTAB_PATH, "a+");
  if (!mtab.file)
    exit_with_message(EXIT_FILEIO, "cannot open %s: %s", MTAB_PATH, std::strerror(errno));
  if (mount_table_append(mtab, entry) != TableUpdate::done ||
      mount_table_flush(mtab) != TableUpdate::done)
    exit_with_message(EXIT_FILEIO, "error writing %s: %s", MTAB_PATH, std::strerror(errno));
  mount_table_close(mtab);
}

void sleep_for(double seconds) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(seconds);
  left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int stress(int count) {
  int barrier[2];
  if (pipe(barrier) != 0) return 2;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t child = fork();
    if (child < 0) {
      std::perror("fork");
      break;
    }
    if (child == 0) {
      close(barrier[1]);
      char go;
      while (read(barrier[0], &go, 1) < 0 && errno == EINTR) {
      }
      std::string name = "stress-" + std::to_string(i);
      append_entry(MountEntry{name, "/mnt/" + name, "tmpfs", "rw", 0, 0});
      std::fflush(nullptr);
      _exit(0);
    }
    children.push_back(child);
  }
  close(barrier[0]);
  auto start = std::chrono::steady_clock::now();
  close(barrier[1]);  // every child sees end-of-file at once
  int succeeded = 0;
  for (pid_t child : children) {
    int status = 0;
    wait_for_child(child, status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      ++succeeded;
    else if (WIFEXITED(status))
      std::printf("child %d: status %d\n", static_cast<int>(child), WEXITSTATUS(status));
    else
      std::printf("child %d: signal %d\n", static_cast<int>(child), WTERMSIG(status));
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("succeeded %d of %d\nelapsed %.3f\n", succeeded, count, elapsed);
  return succeeded == count ? 0 : 1;
}

std::optional<MountEntry> look_up(MountTables& tables, const std::string& kind,
                                  const std::string& name) {
  auto copied = [](const MountEntry* entry) -> std::optional<MountEntry> {
    if (entry == nullptr) return std::nullopt;
    return *entry;
  };
  if (kind == "mounted") return mtab_find_mounted(tables, name, verbose);
  if (kind == "file") return copied(getfsfile(tables, name));
  if (kind == "spec") return copied(getfsspec(tables, name));
  if (kind == "uuid") return copied(fstab_find_uuid(tables, name));
  if (kind == "label") return copied(fstab_find_label(tables, name));
  exit_with_message(EXIT_USAGE, "mtab_driver: unknown lookup %s", kind.c_str());
}

[[noreturn]] void usage() {
  exit_with_message(EXIT_USAGE, "usage: mtab_driver STEP... (see the source for the steps)");
}

int run(int argc, char** argv) {
  // The steps of one invocation are one run: they share its tables.
  MountTables tables;
  int status = 0;
  auto argument = [&](int& i) -> std::string {
    if (++i >= argc) usage();
    return argv[i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    if (step == "lock") {
      if (mtab_lock(verbose) != TableUpdate::done) std::exit(EXIT_FILEIO);
      std::printf("locked\n");
    } else if (step == "unlock") {
      mtab_unlock();
      std::printf("unlocked\n");
    } else if (step == "append") {
      MountEntry entry;
      entry.spec = argument(i);
      entry.node = argument(i);
      entry.type = argument(i);
      entry.opts = argument(i);
      append_entry(entry);
      std::printf("appended\n");
    } else if (step == "rewrite") {
      MountEntry entry;
      entry.node = argument(i);
      entry.opts = argument(i);
      entry.spec = argument(i);
      entry.type = argument(i);
      if (mtab_rewrite(tables, entry.node, entry, verbose) != TableUpdate::done)
        std::exit(EXIT_FILEIO);
      std::printf("rewrite done\n");
    } else if (step == "lookup") {
      std::string kind = argument(i);
      std::string name = argument(i);
      if (std::optional<MountEntry> found = look_up(tables, kind, name)) {
        print_entry(*found);
      } else {
        std::printf("absent\n");
        status = 1;
      }
    } else if (step == "chain") {
      std::string kind = argument(i);
      MountEntryChain& chain =
          kind == "fstab" ? fstab_chain(tables) : mtab_chain(tables, verbose);
      for (const MountEntry& entry : chain.entries) print_entry(entry);
      std::printf("end of chain\n");
    } else if (step == "missing") {
      std::printf("missing %s\n", yes_no(mtab_missing(tables)));
    } else if (step == "symlink") {
      std::printf("symlink %s\n", yes_no(mtab_is_symlink(tables)));
    } else if (step == "writable") {
      std::printf("writable %s\n", yes_no(mtab_writable(tables)));
    } else if (step == "exists") {
      std::string path = argument(i);
      struct stat info;
      std::printf("exists %s %s\n", path.c_str(), yes_no(lstat(path.c_str(), &info) == 0));
    } else if (step == "sleep") {
      sleep_for(std::atof(argument(i).c_str()));
    } else if (step == "verbose") {
      verbose = 1;
    } else if (step == "say") {
      std::fflush(stdout);
      std::string line = argument(i) + "\n";
      [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, line.data(), line.size());
    } else if (step == "stress") {
      std::fflush(stdout);
      status |= stress(std::atoi(argument(i).c_str()));
    } else {
      usage();
    }
    std::fflush(stdout);
  }
  return status;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  tarnwick::install_memory_exhaustion_handler();
  umask(033);  // the command's own creation mask
  return tarnwick::run(argc, argv);
}
