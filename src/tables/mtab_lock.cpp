#include "tables/mtab_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "support/exit_status.h"
#include "support/handles.h"
#include "support/messages.h"
#include "support/settings.h"
#include "tables/mount_chain.h"
#include "tables/paths.h"

namespace tarnwick {

namespace {

// Lock-protocol constants: how often a vanished /etc/mtab~ is retried in one
// call, how many times a lock file without a live holder is tolerated over
// the life of the process, and how long a live holder is waited for.
constexpr int VANISHED_RETRIES = 3;
constexpr int STALE_TRIES_AT_ONCE = 3;
constexpr int STALE_TRIES_ALLOWED = 5;
constexpr unsigned LOCK_WAIT_SECONDS = 10;

bool handlers_installed = false;
bool lock_held = false;
// The holder keeps its descriptor, and with it the record lock, until it
// releases the lock: waiters can then tell a live holder from a stale file.
UniqueFd held_lock_fd;
int lock_wait_count = 0;

[[noreturn]] void lock_signal_exit(int signal_number) {
  const char* description = sigdescr_np(signal_number);
  exit_with_message(EXIT_USER, "%s", description != nullptr ? description : "");
}

void alarm_noop(int) {}

void install_lock_handlers() {
  struct sigaction action {};
  sigfillset(&action.sa_mask);
  action.sa_flags = 0;
  for (int number = 1; number < SIGCHLD; ++number) {
    sigset_t probe;
    sigemptyset(&probe);
    if (sigaddset(&probe, number) != 0) break;
    action.sa_handler = number == SIGALRM ? alarm_noop : lock_signal_exit;
    sigaction(number, &action, nullptr);  // SIGKILL refuses; that is expected
  }
  set_exit_cleanup(mtab_unlock);
  handlers_installed = true;
}

struct flock whole_file_write_lock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// True when `fd` still refers to the file at /etc/mtab~: a lock won on a
// file that was removed and replaced meanwhile says nothing about staleness.
bool still_the_lock_file(int fd) {
  struct stat opened, named;
  if (fstat(fd, &opened) != 0 || stat(MTAB_LOCK_PATH, &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Another process linked /etc/mtab~ first; `fd` is open on it. Returns when
// the caller should try the link again; ends the program when the file looks
// stale too often or a live holder does not let go in time.
void wait_for_holder(int fd) {
  struct flock lock = whole_file_write_lock();
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    // A live holder has the record lock: wait for it to release. The mount's
    // critical section blocks every signal, but this wait is real (holders
    // keep their lock), so SIGALRM is let through for it alone: otherwise a
    // holder that never lets go would stall the mount for good.
    sigset_t alarm_only, previous;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, &previous);
    alarm(LOCK_WAIT_SECONDS);
    int waited = fcntl(fd, F_SETLKW, &lock);
    int reason = errno;
    alarm(0);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (waited != 0)
      exit_with_message(EXIT_FILEIO, _("can't lock lock file %s: %s"), MTAB_LOCK_PATH,
                        reason == EINTR ? _("timed out") : std::strerror(reason));
    return;
  }
  // Nobody holds the record lock. Our holders lock before their link makes
  // the name appear and unlock only after removing it, so the file is stale
  // (or left by a program that does not keep its lock), unless the name was
  // replaced under us.
  if (!still_the_lock_file(fd)) return;
  int tries_before = lock_wait_count++;
  if (tries_before <= STALE_TRIES_AT_ONCE) return;
  if (tries_before >= STALE_TRIES_ALLOWED)
    exit_with_message(EXIT_FILEIO, _("Cannot create link %s\nPerhaps there is a stale lock file?\n"),
                      MTAB_LOCK_PATH);
  sleep(1);
}

// After an open of /etc/mtab~ failed with ENOENT: true when the name is gone,
// or is again a regular file (another process took the lock since).
bool released_meanwhile() {
  struct stat info;
  bool released = lstat(MTAB_LOCK_PATH, &info) != 0 ? errno == ENOENT : S_ISREG(info.st_mode);
  errno = ENOENT;  // the reason reported if the retries run out
  return released;
}

// Blocks every signal for its lifetime and then restores the mask it found
// (which may itself block signals: the mount's critical section).
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// One try at creating /etc/mtab~. True when this process now holds the lock;
// false when another process has the name. Ends the program on any other
// failure.
bool try_to_link(const char* process_file) {
  // From the creation of the per-process file until the lock is marked held,
  // an armed signal would leave /etc/mtab~<pid>, or an /etc/mtab~ that
  // nobody removes, behind.
  SignalsBlocked blocked;
  UniqueFd own(open(process_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0));
  if (!own)
    exit_with_message(EXIT_FILEIO, _("can't create lock file %s: %s (use -n flag to override)"),
                      process_file, std::strerror(errno));
  // The record lock goes on before the link gives the file its public name,
  // so no waiter can find /etc/mtab~ unlocked while its holder lives.
  struct flock lock = whole_file_write_lock();
  int locked = fcntl(own.get(), F_SETLK, &lock);
  int lock_errno = errno;

  int linked = link(process_file, MTAB_LOCK_PATH);
  int link_errno = errno;
  unlink(process_file);
  if (linked != 0) {
    if (link_errno != EEXIST)
      exit_with_message(EXIT_FILEIO, _("can't link lock file %s: %s (use -n flag to override)"),
                        MTAB_LOCK_PATH, std::strerror(link_errno));
    return false;
  }
  if (locked != 0 && verbose)
    std::printf(_("Can't lock lock file %s: %s\n"), MTAB_LOCK_PATH, std::strerror(lock_errno));
  held_lock_fd = std::move(own);
  lock_held = true;
  return true;
}

}  // namespace

void mtab_lock() {
  if (!handlers_installed) install_lock_handlers();
  char process_file[32];
  std::snprintf(process_file, sizeof process_file, "/etc/mtab~%d", static_cast<int>(getpid()));
  if (lock_held) return;

  int vanished_retries = VANISHED_RETRIES;
  while (!try_to_link(process_file)) {
    UniqueFd fd(open(MTAB_LOCK_PATH, O_WRONLY | O_CLOEXEC));
    if (!fd) {
      // ENOENT after EEXIST: the holder released between our link and our
      // open, which is progress, not failure, and under load it happens
      // often. Only a name that stays but does not open (a dangling link)
      // uses up the retries.
      if (errno == ENOENT && (released_meanwhile() || vanished_retries-- > 0)) continue;
      exit_with_message(EXIT_FILEIO, _("can't open lock file %s: %s (use -n flag to override)"),
                        MTAB_LOCK_PATH, std::strerror(errno));
    }
    wait_for_holder(fd.get());
  }
}

void mtab_unlock() {
  if (!lock_held) return;
  unlink(MTAB_LOCK_PATH);
  held_lock_fd.reset();
  lock_held = false;
}

void mtab_rewrite(const std::string& node, const MountEntry& entry) {
  if (mtab_missing() || mtab_is_symlink()) return;
  mtab_lock();

  MountTableStream current = mount_table_open(MTAB_PATH, "r");
  if (!current.file) {
    error(_("cannot open %s (%s) - mtab not updated"), MTAB_PATH, std::strerror(errno));
    mtab_unlock();
    return;
  }
  // A table read only in part (a read error, an over-long line, the fifth
  // bad line) must not replace the whole: the entries not read would be lost.
  MountEntryChain table;
  if (!load_chain(current, MTAB_PATH, table)) {
    error(_("cannot read %s completely - mtab not updated"), MTAB_PATH);
    mtab_unlock();
    return;
  }

  bool replaced = false;
  for (auto it = table.entries.rbegin(); it != table.entries.rend(); ++it) {
    if (it->node == node) {
      it->opts = entry.opts;
      replaced = true;
      break;
    }
  }
  if (!replaced) table.entries.push_back(entry);

  MountTableStream replacement = mount_table_open(MTAB_TEMP_PATH, "w");
  if (!replacement.file) {
    error(_("cannot open %s (%s) - mtab not updated"), MTAB_TEMP_PATH, std::strerror(errno));
    mtab_unlock();
    return;
  }
  // A full disk may show only when the buffered lines go out, so the flush is
  // checked too. /etc/mtab then stays as it was, and the partial copy is
  // removed rather than left to hold the last free space.
  bool written = true;
  for (const MountEntry& line : table.entries)
    if (mount_table_append(replacement, line) != 0) {
      written = false;
      break;
    }
  if (!written || mount_table_flush(replacement) != 0) {
    int reason = errno;
    unlink(MTAB_TEMP_PATH);
    exit_with_message(EXIT_FILEIO, _("error writing %s: %s"), MTAB_TEMP_PATH, std::strerror(reason));
  }
  if (fchmod(fileno(replacement.file.get()), 0644) != 0)
    std::fprintf(stderr, _("error changing mode of %s: %s\n"), MTAB_TEMP_PATH, std::strerror(errno));
  mount_table_close(replacement);

  struct stat old_table;
  if (stat(MTAB_PATH, &old_table) == 0) {
    [[maybe_unused]] int ignored = chown(MTAB_TEMP_PATH, old_table.st_uid, old_table.st_gid);
  }
  if (rename(MTAB_TEMP_PATH, MTAB_PATH) != 0)
    std::fprintf(stderr, _("can't rename %s to %s: %s\n"), MTAB_TEMP_PATH, MTAB_PATH,
                 std::strerror(errno));
  mtab_unlock();
}

}  // namespace tarnwick
