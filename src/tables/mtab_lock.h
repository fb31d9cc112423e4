// The mtab lock shared by every program that changes /etc/mtab: a process
// holds it while /etc/mtab~ exists because that process linked it there.
#pragma once

#include <optional>
#include <string>

#include "tables/mount_table.h"

namespace tarnwick {

// Returns once this process holds the lock (at once if it already does).
// The holder keeps a write record lock on /etc/mtab~ until mtab_unlock, so a
// waiter tells a live holder (waited for, up to 10 seconds) from a stale file:
// one found six times in a row without a record lock, the same file over
// more than a second, is removed with "removed stale lock file /etc/mtab~" on
// standard error and the lock taken anew. The new holder also removes the
// /etc/mtab~<pid> files of processes that no longer exist once they are a
// minute old. Every failure ends the program with EXIT_FILEIO. The first
// call arms handlers that end the program with EXIT_USER on most signals,
// releasing the lock on the way out.
void mtab_lock();

// Removes /etc/mtab~ and then drops its record lock if this process holds
// the lock; otherwise does nothing. Safe in a signal handler.
void mtab_unlock();

// Replaces the options of the last /etc/mtab entry for `node` (or appends
// `entry` when there is none) by writing /etc/mtab.tmp and renaming it over
// /etc/mtab, under the lock. Every other line is written back byte for byte,
// and the new file is on the disk before the rename (and the directory
// after it). Does nothing when /etc/mtab is missing or a symbolic link;
// leaves it as it is when it cannot be read to its end. Reports its own
// failures; a write error on /etc/mtab.tmp ends the program with EXIT_FILEIO
// (the partial copy is removed first, the old table kept).
void mtab_rewrite(const std::string& node, const MountEntry& entry);

// Creates the missing /etc/mtab holding the `root` record (or nothing),
// for a caller that holds the lock. The table is written to /etc/mtab.tmp,
// given mode 0644 and flushed to the disk before it takes the name
// /etc/mtab, so it never appears empty or private; a table that another
// process created meanwhile is left as it is. A failure ends the program
// with EXIT_FILEIO ("mount: can't open %s for writing: %s", "mount: error
// writing %s: %s", "mount: error changing mode of %s: %s") and leaves no
// /etc/mtab.
void mtab_create(const std::optional<MountEntry>& root);

}  // namespace tarnwick
