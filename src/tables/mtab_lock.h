// SPDX-License-Identifier: MIT
// The lock of a table file shared by every program that changes it: a
// process holds it while the lock file (/etc/mtab~ for /etc/mtab) exists
// because that process linked it there. /etc/mtab and our own side table
// under /run/tarnwick each have one, taken by the same rules.
#pragma once

#include "tables/paths.h"
#include "tables/table_update.h"

namespace tarnwick {

// The files of one table's lock: the lock file itself, and the directory
// and name prefix of the per-process files ("<directory>/<prefix><pid>")
// that are linked to it. The strings live as long as the program.
struct LockFiles {
  const char* lock_path;
  const char* directory;
  const char* process_prefix;
  // Where the time of the last look that found no dead writer's file is
  // noted (null: every holder looks, once per process).
  const char* swept_path = nullptr;
};

inline constexpr LockFiles MTAB_LOCK_FILES{MTAB_LOCK_PATH, MTAB_DIRECTORY, "mtab~",
                                           MTAB_SWEPT_PATH};

// Takes the lock of `files` (at once if this process holds it already):
// done once held; lock_failed after reporting why it could not be taken. The
// holder keeps a write record lock on the lock file until it lets go, so a
// waiter tells a live holder (waited for, up to 10 seconds) from a stale
// file: one found six times in a row without a record lock, the same file
// over more than a second, is removed with "removed stale lock file %s" on
// standard error and the lock taken anew. The new holder also removes the
// per-process files of processes that no longer exist once they are a
// minute old. `verbose`: say when the record lock could not be set. The
// first call arms handlers that end the program with EXIT_USER on most
// signals, removing the lock files held on the way out.
TableUpdate table_lock(const LockFiles& files, int verbose);

// Removes the lock file of `files` and then drops its record lock if this
// process holds that lock; otherwise does nothing. Once no lock is held any
// more, gives back what taking the first changed (below). Not for a signal
// handler: the locks' own handler removes the files itself.
//
// From before the first try at a lock until the last one held is let go, a
// set-user-ID run is root in every user ID (the caller's IDs come back
// afterwards), SIGTSTP, SIGTTIN and SIGTTOU are blocked, and standard output
// and error are written into memory and written out after the release: no
// ordinary user can stop a holder, or hold it up on a full pipe, for longer
// than its own work takes. Nothing that needs the caller's identity (a
// CallerFsIdentity, a helper run as the caller) belongs under a lock: the
// real user ID is root's there.
void table_unlock(const LockFiles& files);

// table_lock and table_unlock of /etc/mtab's lock.
TableUpdate mtab_lock(int verbose);
void mtab_unlock();

// Holds the lock of `files` for the scope that made it, like a mutex's lock
// guard. A guard made while this process already holds that lock leaves it
// held.
class TableLockGuard {
 public:
  TableLockGuard(const LockFiles& files, int verbose);
  ~TableLockGuard();
  TableLockGuard(const TableLockGuard&) = delete;
  TableLockGuard& operator=(const TableLockGuard&) = delete;

  // done while the lock is held; lock_failed when it could not be taken
  // (the reason was reported).
  TableUpdate result() const { return result_; }
  explicit operator bool() const { return result_ == TableUpdate::done; }

 private:
  const LockFiles& files_;
  TableUpdate result_;
  bool took_it_;
};

// The guard of /etc/mtab's lock.
class MtabLockGuard : public TableLockGuard {
 public:
  explicit MtabLockGuard(int verbose) : TableLockGuard(MTAB_LOCK_FILES, verbose) {}
};

}  // namespace tarnwick
