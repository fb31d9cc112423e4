// SPDX-License-Identifier: MIT
// The changes made to /etc/mtab, each under the mtab lock: a record appended,
// a record's options rewritten, and a missing table created.
#pragma once

#include <optional>
#include <string>

#include "tables/mount_chain.h"
#include "tables/mount_table.h"
#include "tables/table_update.h"

namespace tarnwick {

// Each change of /etc/mtab ends in a TableUpdate; every failure has been
// reported.

// Appends `entry` to /etc/mtab, one write for the record; `not_written`
// after "mount: can't open %s: %s" or "mount: error writing %s: %s". A torn
// last line left by a killed writer is ended with a newline first.
TableUpdate mtab_append(const MountEntry& entry, int verbose);

// Replaces the options of the last /etc/mtab entry for `node` (or appends
// `entry` when there is none) by writing /etc/mtab.tmp and renaming it over
// /etc/mtab. Every other line is written back byte for byte, and the new file
// is on the disk before the rename (and the directory after it). Does
// nothing when /etc/mtab is missing or a symbolic link; leaves it as it is
// when it cannot be read to its end or /etc/mtab.tmp cannot be opened
// (`done`, after the report). `not_written` when /etc/mtab.tmp could not be
// written: the partial copy is removed and the old table kept.
TableUpdate mtab_rewrite(MountTables& tables, const std::string& node, const MountEntry& entry,
                         int verbose);

// The records of a moved mount (mount --move): the last entry whose node is
// `from` gets the node `to`, its spec, type and options kept, and every
// entry whose node lies below `from` (the mounts that moved with it) is
// renamed below `to` alike, through /etc/mtab.tmp as mtab_rewrite does.
// `done` also when nothing is recorded there (nothing is written) and when
// /etc/mtab is missing or a symbolic link; otherwise as mtab_rewrite.
TableUpdate mtab_move(MountTables& tables, const std::string& from, const std::string& to,
                      int verbose);

// Takes the last /etc/mtab entry with the spec and node of `entry` out of
// the table, through /etc/mtab.tmp as mtab_rewrite does: every other line is
// written back byte for byte. `done` once removed, when there is no such
// entry (nothing is written then), and when /etc/mtab is missing or a
// symbolic link (nothing to do); `not_written` when the table stays as it
// was because it could not be read to its end, or /etc/mtab.tmp could not
// be opened, written or renamed (reported).
TableUpdate mtab_remove(MountTables& tables, const MountEntry& entry, int verbose);

// Creates the missing /etc/mtab holding the `root` record (or nothing). The
// table is written to /etc/mtab.tmp, given mode 0644 and flushed to the disk
// before it takes the name /etc/mtab, so it never appears empty or private;
// a table that another process created meanwhile is left as it is.
// `not_written` after "mount: can't open %s for writing: %s", "mount: error
// writing %s: %s" or "mount: error changing mode of %s: %s" (no /etc/mtab
// is left then).
TableUpdate mtab_create(const std::optional<MountEntry>& root, int verbose);

}  // namespace tarnwick
