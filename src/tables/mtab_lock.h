// SPDX-License-Identifier: MIT
// The mtab lock shared by every program that changes /etc/mtab: a process
// holds it while /etc/mtab~ exists because that process linked it there.
#pragma once

#include "tables/table_update.h"

namespace tarnwick {

// Takes the lock (at once if this process holds it already): done once
// held; lock_failed after reporting why it could not be taken. The holder keeps a
// write record lock on /etc/mtab~ until it lets go, so a waiter tells a live
// holder (waited for, up to 10 seconds) from a stale file: one found six
// times in a row without a record lock, the same file over more than a
// second, is removed with "removed stale lock file /etc/mtab~" on standard
// error and the lock taken anew. The new holder also removes the
// /etc/mtab~<pid> files of processes that no longer exist once they are a
// minute old. `verbose`: say when the record lock could not be set. The
// first call arms handlers that end the program with EXIT_USER on most
// signals, removing the lock file on the way out.
TableUpdate mtab_lock(int verbose);

// Removes /etc/mtab~ and then drops its record lock if this process holds
// the lock; otherwise does nothing. Then gives back what taking it changed
// (below). Not for a signal handler: the lock's own handler removes the
// file itself.
//
// From before the first try at the lock until it is let go, a set-user-ID
// run is root in every user ID (the caller's IDs come back afterwards),
// SIGTSTP, SIGTTIN and SIGTTOU are blocked, and standard output and error
// are written into memory and written out after the release: no ordinary
// user can stop a holder, or hold it up on a full pipe, for longer than its
// own work takes.
void mtab_unlock();

// Holds the lock for the scope that made it, like a mutex's lock guard. A
// guard made while this process already holds the lock leaves it held.
class MtabLockGuard {
 public:
  explicit MtabLockGuard(int verbose);
  ~MtabLockGuard();
  MtabLockGuard(const MtabLockGuard&) = delete;
  MtabLockGuard& operator=(const MtabLockGuard&) = delete;

  // done while the lock is held; lock_failed when it could not be taken
  // (the reason was reported).
  TableUpdate result() const { return result_; }
  explicit operator bool() const { return result_ == TableUpdate::done; }

 private:
  TableUpdate result_;
  bool took_it_;
};

}  // namespace tarnwick
