#include "tables/mtab_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "support/exit_status.h"
#include "support/handles.h"
#include "support/messages.h"
#include "support/settings.h"
#include "tables/mount_chain.h"
#include "tables/paths.h"

namespace tarnwick {

namespace {

// Lock-protocol constants: how often a vanished /etc/mtab~ is retried in one
// call, and how long a live holder is waited for.
constexpr int VANISHED_RETRIES = 3;
constexpr unsigned LOCK_WAIT_SECONDS = 10;
// A lock file that nobody holds a record lock on is stale once it has been
// found so this many times in a row, the same file each time: four looks at
// once, the fifth after a second's sleep, the sixth decides. A holder that
// keeps no record lock (another program) has had over a second to finish.
constexpr int STALE_LOOKS = 6;
// Per-process files of processes that are gone are removed once they are
// this old: a live writer's file exists only for the moment of its link.
constexpr time_t DEAD_PROCESS_FILE_AGE = 60;

bool handlers_installed = false;
bool lock_held = false;
// The holder keeps its descriptor, and with it the record lock, until it
// releases the lock: waiters can then tell a live holder from a stale file.
UniqueFd held_lock_fd;

// The lock file found without a holder in this call, and how often in a row.
struct StaleWatch {
  dev_t device = 0;
  ino_t inode = 0;
  int looks = 0;
};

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

// True when `fd` still refers to the file at /etc/mtab~ (its identity in
// `opened`): a lock won on a file that was removed and replaced meanwhile
// says nothing about staleness.
bool still_the_lock_file(int fd, struct stat& opened) {
  struct stat named;
  if (fstat(fd, &opened) != 0 || stat(MTAB_LOCK_PATH, &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Removes the stale lock file that `fd` is open on and holds the record
// lock of. Holding it, no other waiter can come to the same decision about
// this file meanwhile and remove a lock file taken anew.
void remove_stale_lock_file(int fd) {
  struct stat opened;
  if (!still_the_lock_file(fd, opened)) return;
  if (unlink(MTAB_LOCK_PATH) != 0 && errno != ENOENT)
    exit_with_message(EXIT_FILEIO, _("Cannot create link %s\nPerhaps there is a stale lock file?\n"),
                      MTAB_LOCK_PATH);
  error(_("removed stale lock file %s"), MTAB_LOCK_PATH);
}

// Another process linked /etc/mtab~ first; `fd` is open on it. Returns when
// the caller should try the link again: after a live holder let go, at once
// or after a second while the file may still be stale, and after a file
// proven stale was removed. Ends the program when a live holder does not let
// go in time.
void wait_for_holder(int fd, StaleWatch& watch) {
  struct flock lock = whole_file_write_lock();
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    watch.looks = 0;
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
  struct stat opened;
  if (!still_the_lock_file(fd, opened)) {
    watch.looks = 0;
    return;
  }
  if (watch.looks == 0 || watch.device != opened.st_dev || watch.inode != opened.st_ino)
    watch = StaleWatch{opened.st_dev, opened.st_ino, 0};
  ++watch.looks;
  if (watch.looks == STALE_LOOKS - 1) sleep(1);
  if (watch.looks < STALE_LOOKS) return;
  remove_stale_lock_file(fd);
  watch.looks = 0;
}

// The process id a per-process file name "mtab~<pid>" carries, or -1.
pid_t process_file_owner(const char* name) {
  constexpr std::string_view prefix = "mtab~";
  std::string_view rest(name);
  if (rest.substr(0, prefix.size()) != prefix) return -1;
  rest.remove_prefix(prefix.size());
  if (rest.empty() || rest.size() > 9) return -1;
  pid_t pid = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return -1;
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 ? pid : -1;
}

// Run by the lock holder: removes the per-process files that writers killed
// part-way through taking the lock left in /etc, once their process is gone
// and they are older than a minute, so no live writer's file is touched.
// Once per process: reading /etc is dear next to an append, and mount-all
// takes the lock for every entry.
void remove_dead_process_files() {
  static bool done = false;
  if (std::exchange(done, true)) return;
  DIR* listing = opendir(MTAB_DIRECTORY);
  if (listing == nullptr) return;
  int directory = dirfd(listing);
  time_t now = time(nullptr);
  while (const dirent* item = readdir(listing)) {
    pid_t owner = process_file_owner(item->d_name);
    if (owner < 0 || owner == getpid()) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat info;
    if (fstatat(directory, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || now - info.st_mtime <= DEAD_PROCESS_FILE_AGE) continue;
    unlinkat(directory, item->d_name, 0);
  }
  closedir(listing);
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
  UniqueFd own;
  int locked, lock_errno, linked, link_errno;
  // A file of this name left by a dead namesake may be removed by a lock
  // holder cleaning up between our open and our link: create it again.
  for (int tries = VANISHED_RETRIES;; --tries) {
    own.reset(open(process_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0));
    if (!own)
      exit_with_message(EXIT_FILEIO, _("can't create lock file %s: %s (use -n flag to override)"),
                        process_file, std::strerror(errno));
    // The record lock goes on before the link gives the file its public name,
    // so no waiter can find /etc/mtab~ unlocked while its holder lives.
    struct flock lock = whole_file_write_lock();
    locked = fcntl(own.get(), F_SETLK, &lock);
    lock_errno = errno;

    linked = link(process_file, MTAB_LOCK_PATH);
    link_errno = errno;
    unlink(process_file);
    if (linked == 0 || link_errno != ENOENT || tries == 0) break;
  }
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

// Every line of /etc/mtab as it is. False, with a report, when the file
// cannot be read to its end (a read error, or a line longer than any the
// writer writes): what was not read would be lost by a rewrite.
bool read_table_lines(MountTableStream& stream, std::vector<std::string>& lines) {
  std::string line;
  int result;
  while ((result = mount_table_read_line(stream, line)) == 1) lines.push_back(line);
  if (result == 0 && std::ferror(stream.file.get()) != 0)
    error(_("warning: error reading %s: %s"), stream.name.c_str(), std::strerror(errno));
  bool complete = result == 0 && std::ferror(stream.file.get()) == 0;
  mount_table_close(stream);
  if (!complete) error(_("cannot read %s completely - mtab not updated"), MTAB_PATH);
  return complete;
}

// Gives the last entry for `node` the options of `entry`, re-encoding that
// line alone, or adds `entry` as a last line. False when the line would be
// too long to read back (errno set).
bool change_entry(std::vector<std::string>& lines, const std::string& node,
                  const MountEntry& entry) {
  MountEntry changed = entry;
  auto target = lines.end();
  for (auto line = lines.begin(); line != lines.end(); ++line) {
    std::string_view text(*line);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    MountEntry parsed;
    // "ignore" entries are for other programs; they are kept as they are.
    if (parse_table_line(text, parsed) == TableLine::entry && parsed.type != "ignore" &&
        parsed.node == node) {
      target = line;
      changed = std::move(parsed);
    }
  }
  changed.opts = entry.opts;
  std::optional<std::string> encoded = format_table_line(changed);
  if (!encoded) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (target != lines.end())
    *target = std::move(*encoded);
  else
    lines.push_back(std::move(*encoded));
  return true;
}

// How writing /etc/mtab.tmp ended: complete, or the step that failed.
enum class Replacement { written, open_failed, write_failed, mode_failed };

// Writes `lines` into /etc/mtab.tmp, flushes it to the disk and gives it mode
// 0644. On `write_failed` the partial file is removed (rather than left to
// hold the last free space); on `mode_failed` it is complete. errno tells
// why.
Replacement write_replacement(const std::vector<std::string>& lines) {
  MountTableStream replacement = mount_table_open(MTAB_TEMP_PATH, "w");
  if (!replacement.file) return Replacement::open_failed;
  bool written = true;
  for (const std::string& line : lines)
    if (mount_table_append_text(replacement, line) != 0) {
      written = false;
      break;
    }
  // A full disk may show only when the buffered lines go out, so the flush is
  // checked too; and the data is on the disk before the file takes the
  // table's name, so that a crash leaves the old table or the new one.
  if (!written || mount_table_sync(replacement) != 0) {
    int reason = errno;
    mount_table_close(replacement);
    unlink(MTAB_TEMP_PATH);
    errno = reason;
    return Replacement::write_failed;
  }
  if (fchmod(fileno(replacement.file.get()), 0644) != 0) {
    int reason = errno;
    mount_table_close(replacement);
    errno = reason;
    return Replacement::mode_failed;
  }
  mount_table_close(replacement);
  return Replacement::written;
}

// The new name of a file in /etc lasts a crash only once the directory is on
// the disk too. The table is whole either way, so a failure is not reported.
void sync_table_directory() {
  UniqueFd directory(open(MTAB_DIRECTORY, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) fsync(directory.get());
}

}  // namespace

void mtab_lock() {
  if (!handlers_installed) install_lock_handlers();
  char process_file[32];
  std::snprintf(process_file, sizeof process_file, "/etc/mtab~%d", static_cast<int>(getpid()));
  if (lock_held) return;

  int vanished_retries = VANISHED_RETRIES;
  StaleWatch watch;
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
    wait_for_holder(fd.get(), watch);
  }
  remove_dead_process_files();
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
  // Every line other programs put there (comments, "ignore" entries, lines
  // this reader finds bad) is written back as it was.
  std::vector<std::string> lines;
  if (!read_table_lines(current, lines)) {
    mtab_unlock();
    return;
  }
  if (!change_entry(lines, node, entry))
    exit_with_message(EXIT_FILEIO, _("error writing %s: %s"), MTAB_TEMP_PATH, std::strerror(errno));

  switch (write_replacement(lines)) {
    case Replacement::open_failed:
      error(_("cannot open %s (%s) - mtab not updated"), MTAB_TEMP_PATH, std::strerror(errno));
      mtab_unlock();
      return;
    case Replacement::write_failed:
      exit_with_message(EXIT_FILEIO, _("error writing %s: %s"), MTAB_TEMP_PATH,
                        std::strerror(errno));
    case Replacement::mode_failed:
      std::fprintf(stderr, _("error changing mode of %s: %s\n"), MTAB_TEMP_PATH,
                   std::strerror(errno));
      break;
    case Replacement::written: break;
  }

  struct stat old_table;
  if (stat(MTAB_PATH, &old_table) == 0) {
    [[maybe_unused]] int ignored = chown(MTAB_TEMP_PATH, old_table.st_uid, old_table.st_gid);
  }
  if (rename(MTAB_TEMP_PATH, MTAB_PATH) != 0)
    std::fprintf(stderr, _("can't rename %s to %s: %s\n"), MTAB_TEMP_PATH, MTAB_PATH,
                 std::strerror(errno));
  else
    sync_table_directory();
  mtab_unlock();
}

void mtab_create(const std::optional<MountEntry>& root) {
  std::vector<std::string> lines;
  if (root) {
    std::optional<std::string> line = format_table_line(*root);
    if (!line)
      exit_with_message(EXIT_FILEIO, _("mount: error writing %s: %s"), MTAB_TEMP_PATH,
                        std::strerror(ENAMETOOLONG));
    lines.push_back(std::move(*line));
  }
  switch (write_replacement(lines)) {
    case Replacement::open_failed:
      exit_with_message(EXIT_FILEIO, _("mount: can't open %s for writing: %s"), MTAB_TEMP_PATH,
                        std::strerror(errno));
    case Replacement::write_failed:
      exit_with_message(EXIT_FILEIO, _("mount: error writing %s: %s"), MTAB_TEMP_PATH,
                        std::strerror(errno));
    case Replacement::mode_failed:
      if (errno != EROFS) {
        int reason = errno;
        unlink(MTAB_TEMP_PATH);
        exit_with_message(EXIT_FILEIO, _("mount: error changing mode of %s: %s"), MTAB_TEMP_PATH,
                          std::strerror(reason));
      }
      break;
    case Replacement::written: break;
  }
  // link, unlike rename, never replaces: a table another process created
  // meanwhile (and may have appended to) stays as it is.
  int linked = link(MTAB_TEMP_PATH, MTAB_PATH);
  int reason = errno;
  unlink(MTAB_TEMP_PATH);
  if (linked != 0 && reason != EEXIST)
    exit_with_message(EXIT_FILEIO, _("mount: can't open %s for writing: %s"), MTAB_PATH,
                      std::strerror(reason));
  sync_table_directory();
}

}  // namespace tarnwick
