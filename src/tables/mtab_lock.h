// The mtab lock shared by every program that changes /etc/mtab: a process
// holds it while /etc/mtab~ exists because that process linked it there.
#pragma once

#include <string>

#include "tables/mount_table.h"

namespace tarnwick {

// Returns once this process holds the lock (at once if it already does).
// The holder keeps a write record lock on /etc/mtab~ until mtab_unlock, so a
// waiter tells a live holder (waited for, up to 10 seconds) from a stale file
// (tolerated five times in the life of the process, then "Cannot create link
// ... stale lock file?"). Every failure ends the program with EXIT_FILEIO.
// The first call arms handlers that end the program with EXIT_USER on most
// signals, releasing the lock on the way out.
void mtab_lock();

// Removes /etc/mtab~ and then drops its record lock if this process holds
// the lock; otherwise does nothing. Safe in a signal handler.
void mtab_unlock();

// Replaces the options of the last /etc/mtab entry for `node` (or appends
// `entry` when there is none) by writing /etc/mtab.tmp and renaming it over
// /etc/mtab, under the lock. Does nothing when /etc/mtab is missing or a
// symbolic link; leaves it as it is when it cannot be read to its end.
// Reports its own failures; a write error on /etc/mtab.tmp ends the program
// with EXIT_FILEIO (the partial copy is removed first).
void mtab_rewrite(const std::string& node, const MountEntry& entry);

}  // namespace tarnwick
