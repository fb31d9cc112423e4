// SPDX-License-Identifier: MIT
#include "tables/mtab_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "support/exit_status.h"
#include "support/handles.h"
#include "support/messages.h"
#include "support/signal_mask.h"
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
// The handler writes a signal's description but may not look it up (the
// lookup is not async-signal-safe): the texts are taken when it is armed.
const char* signal_descriptions[NSIG];

// One lock this process may hold. The holder keeps its descriptor, and with
// it the record lock, until it releases the lock: waiters can then tell a
// live holder from a stale file. Plain members rather than holders, so the
// command starts without running a constructor for them; table_unlock
// closes the descriptor, and so does exit.
struct HeldLock {
  const LockFiles* files = nullptr;  // set once, when the slot is first used
  int fd = -1;
  // Read by the signal handler, hence a signal-safe type.
  volatile std::sig_atomic_t held = 0;
  bool dead_files_removed = false;
};
// /etc/mtab's lock and the side table's: a slot for each table a command
// changes.
constexpr int LOCK_SLOTS = 2;
HeldLock held_locks[LOCK_SLOTS];

// Whether `slot` is the lock of `files`, told by the lock file's name.
bool is_slot_of(const HeldLock& slot, const LockFiles& files) {
  return slot.files != nullptr &&
         (slot.files == &files || std::strcmp(slot.files->lock_path, files.lock_path) == 0);
}

// The slot of `files`, taken on first use; null when every slot is another
// table's.
HeldLock* slot_of(const LockFiles& files) {
  for (HeldLock& slot : held_locks) {
    if (slot.files == nullptr) slot.files = &files;
    if (is_slot_of(slot, files)) return &slot;
  }
  return nullptr;
}

bool any_lock_held() {
  for (const HeldLock& slot : held_locks)
    if (slot.held) return true;
  return false;
}

// Every lock held goes: the exit cleanup.
void unlock_every_table() {
  for (HeldLock& slot : held_locks)
    if (slot.files != nullptr) table_unlock(*slot.files);
}

// The lock file found without a holder in this call, and how often in a row.
struct StaleWatch {
  dev_t device = 0;
  ino_t inode = 0;
  int looks = 0;
};

// Ends the program for an armed signal: the lock file goes, the signal's
// description is written, and the process exits with EXIT_USER. Only
// async-signal-safe calls: the signal may have come in the middle of
// anything (stdio, the allocator).
[[noreturn]] void lock_signal_exit(int signal_number) {
  for (const HeldLock& slot : held_locks)
    if (slot.held) unlink(slot.files->lock_path);
  const char* text =
      signal_number > 0 && signal_number < NSIG ? signal_descriptions[signal_number] : nullptr;
  if (text == nullptr) text = "";
  [[maybe_unused]] ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
  written = write(STDERR_FILENO, "\n", 1);
  _exit(EXIT_USER);
}

void alarm_noop(int) {}

void install_lock_handlers() {
  struct sigaction action {};
  sigfillset(&action.sa_mask);
  action.sa_flags = 0;
  // The signals below SIGCHLD, one call each; SIGKILL cannot be caught and
  // is not asked for.
  for (int number = 1; number < SIGCHLD; ++number) {
    if (number == SIGKILL) continue;
    signal_descriptions[number] = sigdescr_np(number);
    action.sa_handler = number == SIGALRM ? alarm_noop : lock_signal_exit;
    sigaction(number, &action, nullptr);
  }
  // The one exit left below the command's top level, the allocation
  // failure, lets the lock go too.
  set_exit_cleanup(unlock_every_table);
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

// True when `fd` still refers to the lock file (its identity in `opened`):
// a lock won on a file that was removed and replaced meanwhile says nothing
// about staleness.
bool still_the_lock_file(const LockFiles& files, int fd, struct stat& opened) {
  struct stat named;
  if (fstat(fd, &opened) != 0 || stat(files.lock_path, &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Removes the stale lock file that `fd` is open on and holds the record
// lock of. Holding it, no other waiter can come to the same decision about
// this file meanwhile and remove a lock file taken anew. False after
// reporting a file that would not go.
bool remove_stale_lock_file(const LockFiles& files, int fd) {
  struct stat opened;
  if (!still_the_lock_file(files, fd, opened)) return true;
  if (unlink(files.lock_path) != 0 && errno != ENOENT) {
    error(_("Cannot create link %s\nPerhaps there is a stale lock file?\n"), files.lock_path);
    return false;
  }
  error(_("removed stale lock file %s"), files.lock_path);
  return true;
}

// Another process linked the lock file first; `fd` is open on it. Returns when
// the caller should try the link again: after a live holder let go, at once
// or after a second while the file may still be stale, and after a file
// proven stale was removed: true. False after reporting a live holder that
// did not let go in time, or a stale file that would not go.
bool wait_for_holder(const LockFiles& files, int fd, StaleWatch& watch) {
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
    if (waited != 0) {
      error(_("can't lock lock file %s: %s"), files.lock_path,
            reason == EINTR ? _("timed out") : system_error_text(reason));
      return false;
    }
    return true;
  }
  // Nobody holds the record lock. Our holders lock before their link makes
  // the name appear and unlock only after removing it, so the file is stale
  // (or left by a program that does not keep its lock), unless the name was
  // replaced under us.
  struct stat opened;
  if (!still_the_lock_file(files, fd, opened)) {
    watch.looks = 0;
    return true;
  }
  if (watch.looks == 0 || watch.device != opened.st_dev || watch.inode != opened.st_ino)
    watch = StaleWatch{opened.st_dev, opened.st_ino, 0};
  ++watch.looks;
  if (watch.looks == STALE_LOOKS - 1) sleep(1);
  if (watch.looks < STALE_LOOKS) return true;
  watch.looks = 0;
  return remove_stale_lock_file(files, fd);
}

// The process id a per-process file name "<prefix><pid>" carries, or -1.
pid_t process_file_owner(std::string_view prefix, const char* name) {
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

// Whether a look for dead writers' files is due although the lock was taken
// at once: when no look in the last DEAD_PROCESS_FILE_AGE seconds found the
// directory clean (the note at `files.swept_path` missing, not a regular
// file, too old, or from the future). Always for a lock without a note.
bool sweep_due(const LockFiles& files) {
  if (files.swept_path == nullptr) return true;
  struct stat info;
  if (lstat(files.swept_path, &info) != 0 || !S_ISREG(info.st_mode)) return true;
  time_t age = time(nullptr) - info.st_mtime;
  return age < 0 || age >= DEAD_PROCESS_FILE_AGE;
}

// After a look: when it left no other writer's file, the time is noted, so
// that the holders of the next minute need not look again unless they find
// the lock taken; when it left one (its process alive, or gone but the file
// still young), the note goes, so that the next holder looks again until it
// is removed.
void note_sweep(const LockFiles& files, bool left_some) {
  if (files.swept_path == nullptr) return;
  if (left_some) {
    unlink(files.swept_path);
    return;
  }
  UniqueFd note(open(files.swept_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (note) futimens(note.get(), nullptr);
}

// Run by the lock holder: removes the per-process files that writers killed
// part-way through taking the lock left in the lock's directory, once their
// process is gone and they are older than a minute, so no live writer's file
// is touched. Reading the directory is dear next to an append, so the holder
// looks only when it can find something: when it found the lock taken (a
// writer may have been killed waiting or holding it, or the file was
// stale), or when no look of the last minute found the directory clean (a
// writer killed between creating its file and linking it leaves nothing
// else behind). Once per process and lock at most: mount-all takes the lock
// for every entry.
void remove_dead_process_files(const LockFiles& files, HeldLock& slot, bool lock_was_taken) {
  if (slot.dead_files_removed || (!lock_was_taken && !sweep_due(files))) return;
  slot.dead_files_removed = true;
  DIR* listing = opendir(files.directory);
  if (listing == nullptr) return;
  int directory = dirfd(listing);
  time_t now = time(nullptr);
  bool left_some = false;
  while (const dirent* item = readdir(listing)) {
    pid_t owner = process_file_owner(files.process_prefix, item->d_name);
    if (owner < 0 || owner == getpid()) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) {
      left_some = true;  // a live writer's, or one this process may not ask about
      continue;
    }
    struct stat info;
    if (fstatat(directory, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
      continue;
    if (now - info.st_mtime <= DEAD_PROCESS_FILE_AGE || unlinkat(directory, item->d_name, 0) != 0)
      left_some = true;
  }
  closedir(listing);
  note_sweep(files, left_some);
}

// After an open of the lock file failed with ENOENT: true when the name is
// gone, or is again a regular file (another process took the lock since).
bool released_meanwhile(const LockFiles& files) {
  struct stat info;
  bool released = lstat(files.lock_path, &info) != 0 ? errno == ENOENT : S_ISREG(info.st_mode);
  errno = ENOENT;  // the reason reported if the retries run out
  return released;
}

// What keeps an ordinary user from holding up every other writer of the
// table through a set-user-ID run of ours that holds the lock: made before
// the first try at the lock, undone once it is let go again (or could not
// be taken).
//  - Every user ID is root's meanwhile: a user may signal a process whose
//    real or saved ID is the user's (SIGSTOP included, which no mask holds
//    off); a process that is root in every ID only within its session's
//    SIGCONT. The caller's IDs come back at the release, so everything
//    after it (the caller's file-system identity, helpers run as the
//    caller) sees the caller again.
//  - SIGTSTP, SIGTTIN and SIGTTOU are blocked: the terminal sends them to
//    whoever is in its foreground, whatever the IDs.
//  - Nothing is written to standard output or error, which the user holds
//    the other end of (a full pipe, a terminal stopped with ^S): stdout and
//    stderr write into memory until the release, and what they took is
//    written out after it.
struct Shield {
  bool raised = false;
  bool ids_changed = false;
  uid_t real = 0, effective = 0, saved = 0;
  sigset_t stops_unblocked;  // of SIGTSTP, SIGTTIN, SIGTTOU: those this blocked
  std::FILE* real_stdout = nullptr;
  std::FILE* real_stderr = nullptr;
  std::string held_out;
  std::string held_err;
};
Shield shield;

// The write function of a stream that holds what it is given in the
// string its cookie points at.
ssize_t hold_bytes(void* held, const char* bytes, std::size_t size) {
  // No exception may leave through the C library's stream code: a string
  // that cannot grow is a write that failed.
  try {
    static_cast<std::string*>(held)->append(bytes, size);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  return static_cast<ssize_t>(size);
}

// A stream into `held`, unbuffered: the string is the buffer, made only
// when something is written (a stream of the C library's making would
// zero a buffer of its own for each, two pages, in every run).
std::FILE* holding_stream(std::string& held) {
  cookie_io_functions_t functions{};
  functions.write = hold_bytes;
  std::FILE* stream = fopencookie(&held, "w", functions);
  if (stream != nullptr) setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

void raise_shield() {
  if (shield.raised) return;
  shield.raised = true;
  shield.ids_changed = false;
  if (getresuid(&shield.real, &shield.effective, &shield.saved) == 0 && shield.effective == 0 &&
      (shield.real != 0 || shield.saved != 0))
    shield.ids_changed = setresuid(0, 0, 0) == 0;

  sigset_t stops, before;
  sigemptyset(&stops);
  for (int number : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&stops, number);
  sigprocmask(SIG_BLOCK, &stops, &before);
  sigemptyset(&shield.stops_unblocked);
  for (int number : {SIGTSTP, SIGTTIN, SIGTTOU})
    if (!sigismember(&before, number)) sigaddset(&shield.stops_unblocked, number);

  // What is pending goes out now, while the lock is not held yet.
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* out = holding_stream(shield.held_out);
  std::FILE* err = holding_stream(shield.held_err);
  if (out == nullptr || err == nullptr) {
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
    return;
  }
  shield.real_stdout = stdout;
  shield.real_stderr = stderr;
  stdout = out;
  stderr = err;
}

void lower_shield() {
  if (!shield.raised) return;
  shield.raised = false;
  if (shield.ids_changed) setresuid(shield.real, shield.effective, shield.saved);
  sigprocmask(SIG_UNBLOCK, &shield.stops_unblocked, nullptr);
  if (shield.real_stdout == nullptr) return;
  std::fclose(stdout);
  std::fclose(stderr);
  stdout = shield.real_stdout;
  stderr = shield.real_stderr;
  shield.real_stdout = shield.real_stderr = nullptr;
  // Errors first, as an unbuffered stderr would have had them out first.
  if (!shield.held_err.empty()) std::fwrite(shield.held_err.data(), 1, shield.held_err.size(), stderr);
  if (!shield.held_out.empty()) std::fwrite(shield.held_out.data(), 1, shield.held_out.size(), stdout);
  shield.held_out = std::string();
  shield.held_err = std::string();
}

// How one try at creating the lock file ended.
enum class LinkTry { held, taken_by_another, failed };

// One try at creating the lock file: `held` when this process now holds
// the lock, `taken_by_another` when another process has the name, `failed`
// after reporting any other failure.
LinkTry try_to_link(const LockFiles& files, HeldLock& slot, const char* process_file,
                    int verbose) {
  // From the creation of the per-process file until the lock is marked held,
  // an armed signal would leave the per-process file, or a lock file that
  // nobody removes, behind.
  SignalsBlocked blocked;
  UniqueFd own;
  int locked, lock_errno, linked, link_errno;
  // A file of this name left by a dead namesake may be removed by a lock
  // holder cleaning up between our open and our link: create it again.
  for (int tries = VANISHED_RETRIES;; --tries) {
    own.reset(open(process_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0));
    if (!own) {
      error(_("can't create lock file %s: %s (use -n flag to override)"), process_file,
            system_error_text(errno));
      return LinkTry::failed;
    }
    // The record lock goes on before the link gives the file its public name,
    // so no waiter can find /etc/mtab~ unlocked while its holder lives.
    struct flock lock = whole_file_write_lock();
    locked = fcntl(own.get(), F_SETLK, &lock);
    lock_errno = errno;

    linked = link(process_file, files.lock_path);
    link_errno = errno;
    unlink(process_file);
    if (linked == 0 || link_errno != ENOENT || tries == 0) break;
  }
  if (linked != 0) {
    if (link_errno == EEXIST) return LinkTry::taken_by_another;
    error(_("can't link lock file %s: %s (use -n flag to override)"), files.lock_path,
          system_error_text(link_errno));
    return LinkTry::failed;
  }
  if (locked != 0 && verbose)
    std::printf(_("Can't lock lock file %s: %s\n"), files.lock_path,
                system_error_text(lock_errno));
  slot.fd = own.release();
  slot.held = 1;
  return LinkTry::held;
}

}  // namespace

TableUpdate table_lock(const LockFiles& files, int verbose) {
  if (!handlers_installed) install_lock_handlers();
  HeldLock* slot = slot_of(files);
  if (slot == nullptr) {
    error(_("can't create lock file %s: %s (use -n flag to override)"), files.lock_path,
          system_error_text(EDEADLK));
    return TableUpdate::lock_failed;
  }
  if (slot->held) return TableUpdate::done;
  char process_file[PATH_MAX];
  std::snprintf(process_file, sizeof process_file, "%s/%s%d", files.directory,
                files.process_prefix, static_cast<int>(getpid()));

  // Before the first link: no lock may be held for a moment without it.
  raise_shield();
  auto failed = [] {
    if (!any_lock_held()) lower_shield();
    return TableUpdate::lock_failed;
  };
  int vanished_retries = VANISHED_RETRIES;
  StaleWatch watch;
  bool lock_was_taken = false;
  for (;;) {
    LinkTry tried = try_to_link(files, *slot, process_file, verbose);
    if (tried == LinkTry::held) break;
    if (tried == LinkTry::failed) return failed();
    lock_was_taken = true;
    UniqueFd fd(open(files.lock_path, O_WRONLY | O_CLOEXEC));
    if (!fd) {
      // ENOENT after EEXIST: the holder released between our link and our
      // open, which is progress, not failure, and under load it happens
      // often. Only a name that stays but does not open (a dangling link)
      // uses up the retries.
      if (errno == ENOENT && (released_meanwhile(files) || vanished_retries-- > 0)) continue;
      error(_("can't open lock file %s: %s (use -n flag to override)"), files.lock_path,
            system_error_text(errno));
      return failed();
    }
    if (!wait_for_holder(files, fd.get(), watch)) return failed();
  }
  remove_dead_process_files(files, *slot, lock_was_taken);
  return TableUpdate::done;
}

void table_unlock(const LockFiles& files) {
  bool released = false;
  for (HeldLock& slot : held_locks) {
    if (!slot.held || !is_slot_of(slot, files)) continue;
    unlink(slot.files->lock_path);
    close(slot.fd);
    slot.fd = -1;
    slot.held = 0;
    released = true;
  }
  if (released && !any_lock_held()) lower_shield();
}

TableUpdate mtab_lock(int verbose) { return table_lock(MTAB_LOCK_FILES, verbose); }

void mtab_unlock() { table_unlock(MTAB_LOCK_FILES); }

namespace {

bool lock_is_held(const LockFiles& files) {
  for (const HeldLock& slot : held_locks)
    if (slot.held && is_slot_of(slot, files)) return true;
  return false;
}

}  // namespace

TableLockGuard::TableLockGuard(const LockFiles& files, int verbose)
    : files_(files), took_it_(!lock_is_held(files)) {
  result_ = table_lock(files, verbose);
  if (result_ != TableUpdate::done) took_it_ = false;
}

TableLockGuard::~TableLockGuard() {
  if (took_it_) table_unlock(files_);
}

}  // namespace tarnwick
