// SPDX-License-Identifier: MIT
// Our own table of what the kernel's table does not keep, for systems whose
// /etc/mtab is a symbolic link to the kernel's: one line per mount in
// /run/tarnwick/mounts (tarnwick-mounts(5)), matched to the very mount by
// the kernel's mount ID. mount writes a line after a mount, umount takes it
// out after the unmount; both under the table's own lock, through a
// temporary file renamed into place, so the file is never torn and never
// lost.
//
// A line is a list of KEY=VALUE fields separated by one space, in this
// order: "id=" (the unique mount ID) or "old_id=" and "source=" (the
// reusable ID and the mount's source), "node=", then "user=", "x=",
// "loop=", "backing=" and "helper=" where the mount has them, then any
// field of a later version, kept as it was. In a value, a space, every byte
// below it, the bytes from 0x7f up, and the backslash are written as a
// backslash and three octal digits ("\040"); a backslash followed by
// anything else makes the line bad. Bad lines are dropped at the next
// rewrite.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tables/mount_identity.h"
#include "tables/mtab_lock.h"
#include "tables/table_update.h"
#include "tables/paths.h"

namespace tarnwick {

inline constexpr LockFiles SIDE_TABLE_LOCK_FILES{SIDE_TABLE_LOCK_PATH, SIDE_TABLE_DIRECTORY,
                                                 "mounts~"};

// The longest line, newline not counted, that the writer writes and the
// reader takes: each of the node, the source, the user, the x- items and
// the loop device is bounded by PATH_MAX or the kernel's page of options,
// which escaping at most quadruples.
inline constexpr std::size_t MAX_SIDE_LINE = 6 * 4 * PATH_MAX + 256;

// The backing file of a loop mount: the device holding it and its inode.
struct BackingIdentity {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t inode = 0;

  bool operator==(const BackingIdentity&) const = default;
};

// One line of the table.
struct SideRecord {
  MountId id;
  std::string source;  // with a reusable ID only: the mount's source as the kernel has it
  std::string node;    // where it was mounted
  std::optional<std::string> user;    // the user who mounted it (a "user" entry)
  std::string x_options;              // the "x-" items, comma-separated; empty: none
  std::optional<std::string> loop;    // the loop device the mount bound
  std::optional<BackingIdentity> backing;  // that device's backing file
  std::optional<std::string> helper;  // the type of the /sbin/mount.<type> that made it
  // Fields this version does not know, in the order read.
  std::vector<std::pair<std::string, std::string>> other;

  bool operator==(const SideRecord&) const = default;
};

// A value as the line holds it, and back: absent for a backslash that does
// not start an escape of three octal digits (at most "\377").
std::string escape_side_value(std::string_view value);
std::optional<std::string> unescape_side_value(std::string_view text);

// The line for `record`, newline included; absent when it would be longer
// than MAX_SIDE_LINE, or the record lacks its node.
std::optional<std::string> format_side_line(const SideRecord& record);

// The record on `line` (newline not included); absent when the line is bad:
// no ID or two, no node, a reusable ID without its source or a unique one
// with one, a field twice or without "=", an empty value, a number or a
// value that does not read, or a line longer than MAX_SIDE_LINE.
std::optional<SideRecord> parse_side_line(std::string_view line);

// The records of a whole table text, bad lines left out.
std::vector<SideRecord> parse_side_table(std::string_view text);

// `options` (the kernel's options of a mount) followed by what a regular
// /etc/mtab would add after them from `line`: its "x-" items, then
// "user=NAME".
std::string with_side_items(std::string options, const SideRecord& line);

// `record` with what `addition` adds: its fields that are set replace the
// record's.
SideRecord merge_side_records(SideRecord record, const SideRecord& addition);

// The side table as one run uses it: read on first need, written through
// under its lock. A value owned by the run.
class SideTable {
 public:
  // The records of /run/tarnwick/mounts, read on the first call; empty when
  // the file is missing or cannot be read, or the directory is refused
  // (which is said once).
  const std::vector<SideRecord>& records();

  // The record of the mount `id`; null when none.
  const SideRecord* find(const MountId& id);

  // The record for the mount now on `path` (opened relative to
  // `directory`), the mount that `node` names: its ID and, for a reusable
  // one, its source; absent when nothing is mounted there or the kernel
  // tells no ID.
  std::optional<SideRecord> identify(int directory, const char* path, const std::string& node);

  // Puts `record` in the table in place of any line of the same mount (with
  // `merge`, merged into it: the -f of a helper's callback and the helper's
  // name after it), and drops every line whose mount is gone. `done`;
  // `not_written` after a report (the directory refused or not made, the
  // table unreadable, or the new file not written: the old table stays);
  // `lock_failed` when the lock could not be taken.
  TableUpdate put(const SideRecord& record, bool merge, int verbose);

  // Takes the line of the mount `id` out, dropping every line whose mount
  // is gone, as put does.
  TableUpdate remove(const MountId& id, int verbose);

 private:
  template <typename Change>
  TableUpdate rewrite(int verbose, Change&& change);

  bool loaded_ = false;
  bool refusal_said_ = false;
  std::vector<SideRecord> records_;
};

// For each entry of a kernel's table read in file order (`nodes`, the mount
// points), the line of `records` that describes that mount, or null. A
// line's mount is found by its reusable ID in `now`'s mountinfo; when that
// table lines up with `nodes` (the same mount points in the same order) the
// entry at the same place is the one, otherwise the last entry on the
// line's node, while the mount lives.
std::vector<const SideRecord*> lines_of_entries(const std::vector<std::string_view>& nodes,
                                                const std::vector<SideRecord>& records,
                                                MountsNow& now);

// Whether the directory of the side table may be used: a directory that is
// no symbolic link, owned by root and writable by no one else. With
// `create`, a missing one is made 0755 root:root first. False after saying
// why (once per `said`).
bool side_directory_usable(bool create, bool& said);

}  // namespace tarnwick
