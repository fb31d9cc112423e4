// SPDX-License-Identifier: MIT
#include "tables/mtab_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "support/handles.h"
#include "support/messages.h"
#include "tables/mount_chain.h"
#include "tables/mtab_lock.h"
#include "tables/paths.h"

namespace tarnwick {

namespace {

// Every line of /etc/mtab as it is. False, with a report, when the file
// cannot be read to its end (a read error, or a line longer than any the
// writer writes): what was not read would be lost by a rewrite.
bool read_table_lines(MountTableStream& stream, std::vector<std::string>& lines) {
  std::string line;
  LineRead result;
  while ((result = mount_table_read_line(stream, line)) == LineRead::line) lines.push_back(line);
  if (result == LineRead::end && std::ferror(stream.file.get()) != 0)
    error(_("warning: error reading %s: %s"), stream.name.c_str(), system_error_text(errno));
  bool complete = result == LineRead::end && std::ferror(stream.file.get()) == 0;
  mount_table_close(stream);
  if (!complete) error(_("cannot read %s completely - mtab not updated"), MTAB_PATH);
  return complete;
}

// What a change of the lines did to them.
enum class LineChange { changed, unchanged, too_long };

// The entry on a line of the table, when the line holds one that is not an
// "ignore" entry (those are for other programs and kept as they are).
std::optional<MountEntry> entry_on_line(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  MountEntry parsed;
  if (parse_table_line(text, parsed) != TableLine::entry || parsed.type == "ignore")
    return std::nullopt;
  return parsed;
}

// Gives the last entry for `node` the options of `entry`, re-encoding that
// line alone, or adds `entry` as a last line. too_long (errno set) when the
// line would be too long to read back.
LineChange change_entry(std::vector<std::string>& lines, const std::string& node,
                        const MountEntry& entry) {
  MountEntry changed = entry;
  auto target = lines.end();
  for (auto line = lines.begin(); line != lines.end(); ++line) {
    std::optional<MountEntry> parsed = entry_on_line(*line);
    if (parsed && parsed->node == node) {
      target = line;
      changed = std::move(*parsed);
    }
  }
  changed.opts = entry.opts;
  std::optional<std::string> encoded = format_table_line(changed);
  if (!encoded) {
    errno = ENAMETOOLONG;
    return LineChange::too_long;
  }
  if (target != lines.end())
    *target = std::move(*encoded);
  else
    lines.push_back(std::move(*encoded));
  return LineChange::changed;
}

// Takes out the last line holding an entry with the spec and node of
// `entry`; unchanged when there is none.
LineChange remove_entry(std::vector<std::string>& lines, const MountEntry& entry) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::optional<MountEntry> parsed = entry_on_line(*line);
    if (parsed && parsed->node == entry.node && parsed->spec == entry.spec) {
      lines.erase(std::next(line).base());
      return LineChange::changed;
    }
  }
  return LineChange::unchanged;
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
    if (mount_table_append_text(replacement, line) != TableUpdate::done) {
      written = false;
      break;
    }
  // A full disk may show only when the buffered lines go out, so the flush is
  // checked too; and the data is on the disk before the file takes the
  // table's name, so that a crash leaves the old table or the new one.
  if (!written || mount_table_sync(replacement) != TableUpdate::done) {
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

// How a rewrite of /etc/mtab through /etc/mtab.tmp ended. Every failure
// has been reported.
enum class Rewrite {
  replaced,        // the new table took the name (or there was nothing to change)
  left_as_it_was,  // the table could not be read, /etc/mtab.tmp not opened or not renamed
  not_written,     // /etc/mtab.tmp could not be written
  lock_failed,
};

// Reads every line of /etc/mtab under the lock, lets `change` change them,
// and puts the result in place through /etc/mtab.tmp: flushed to the disk
// before the rename, the directory after it, owner and group kept.
template <typename Change>
Rewrite rewrite_table(int verbose, Change&& change) {
  MtabLockGuard lock(verbose);
  if (!lock) return Rewrite::lock_failed;

  MountTableStream current = mount_table_open(MTAB_PATH, "r");
  if (!current.file) {
    error(_("cannot open %s (%s) - mtab not updated"), MTAB_PATH, system_error_text(errno));
    return Rewrite::left_as_it_was;
  }
  // Every line other programs put there (comments, "ignore" entries, lines
  // this reader finds bad) is written back as it was.
  std::vector<std::string> lines;
  if (!read_table_lines(current, lines)) return Rewrite::left_as_it_was;
  switch (change(lines)) {
    case LineChange::unchanged: return Rewrite::replaced;
    case LineChange::too_long:
      error(_("error writing %s: %s"), MTAB_TEMP_PATH, system_error_text(errno));
      return Rewrite::not_written;
    case LineChange::changed: break;
  }

  switch (write_replacement(lines)) {
    case Replacement::open_failed:
      error(_("cannot open %s (%s) - mtab not updated"), MTAB_TEMP_PATH, system_error_text(errno));
      return Rewrite::left_as_it_was;
    case Replacement::write_failed:
      error(_("error writing %s: %s"), MTAB_TEMP_PATH, system_error_text(errno));
      return Rewrite::not_written;
    case Replacement::mode_failed:
      std::fprintf(stderr, _("error changing mode of %s: %s\n"), MTAB_TEMP_PATH,
                   system_error_text(errno));
      break;
    case Replacement::written: break;
  }

  struct stat old_table;
  if (stat(MTAB_PATH, &old_table) == 0) {
    [[maybe_unused]] int ignored = chown(MTAB_TEMP_PATH, old_table.st_uid, old_table.st_gid);
  }
  if (rename(MTAB_TEMP_PATH, MTAB_PATH) != 0) {
    std::fprintf(stderr, _("can't rename %s to %s: %s\n"), MTAB_TEMP_PATH, MTAB_PATH,
                 system_error_text(errno));
    return Rewrite::left_as_it_was;
  }
  sync_table_directory();
  return Rewrite::replaced;
}

}  // namespace

TableUpdate mtab_append(const MountEntry& entry, int verbose) {
  MtabLockGuard lock(verbose);
  if (!lock) return TableUpdate::lock_failed;
  switch (append_table_entry(MTAB_PATH, entry)) {
    case Append::open_failed:
      error(_("mount: can't open %s: %s"), MTAB_PATH, system_error_text(errno));
      return TableUpdate::not_written;
    case Append::write_failed:
      error(_("mount: error writing %s: %s"), MTAB_PATH, system_error_text(errno));
      return TableUpdate::not_written;
    case Append::appended: break;
  }
  return TableUpdate::done;
}

TableUpdate mtab_rewrite(MountTables& tables, const std::string& node, const MountEntry& entry,
                         int verbose) {
  if (mtab_missing(tables) || mtab_is_symlink(tables)) return TableUpdate::done;
  // A remount's record that could not be changed leaves the mount as it is
  // and the old record in place: only a table half written counts.
  switch (rewrite_table(verbose, [&](std::vector<std::string>& lines) {
    return change_entry(lines, node, entry);
  })) {
    case Rewrite::lock_failed: return TableUpdate::lock_failed;
    case Rewrite::not_written: return TableUpdate::not_written;
    case Rewrite::replaced:
    case Rewrite::left_as_it_was: break;
  }
  return TableUpdate::done;
}

TableUpdate mtab_remove(MountTables& tables, const MountEntry& entry, int verbose) {
  if (mtab_missing(tables) || mtab_is_symlink(tables)) return TableUpdate::done;
  switch (rewrite_table(verbose, [&](std::vector<std::string>& lines) {
    return remove_entry(lines, entry);
  })) {
    case Rewrite::lock_failed: return TableUpdate::lock_failed;
    case Rewrite::replaced: return TableUpdate::done;
    case Rewrite::not_written:
    case Rewrite::left_as_it_was: break;
  }
  return TableUpdate::not_written;
}

TableUpdate mtab_create(const std::optional<MountEntry>& root, int verbose) {
  MtabLockGuard lock(verbose);
  if (!lock) return TableUpdate::lock_failed;
  std::vector<std::string> lines;
  if (root) {
    std::optional<std::string> line = format_table_line(*root);
    if (!line) {
      error(_("mount: error writing %s: %s"), MTAB_TEMP_PATH, system_error_text(ENAMETOOLONG));
      return TableUpdate::not_written;
    }
    lines.push_back(std::move(*line));
  }
  switch (write_replacement(lines)) {
    case Replacement::open_failed:
      error(_("mount: can't open %s for writing: %s"), MTAB_TEMP_PATH, system_error_text(errno));
      return TableUpdate::not_written;
    case Replacement::write_failed:
      error(_("mount: error writing %s: %s"), MTAB_TEMP_PATH, system_error_text(errno));
      return TableUpdate::not_written;
    case Replacement::mode_failed:
      if (errno != EROFS) {
        int reason = errno;
        unlink(MTAB_TEMP_PATH);
        error(_("mount: error changing mode of %s: %s"), MTAB_TEMP_PATH, system_error_text(reason));
        return TableUpdate::not_written;
      }
      break;
    case Replacement::written: break;
  }
  // link, unlike rename, never replaces: a table another process created
  // meanwhile (and may have appended to) stays as it is.
  int linked = link(MTAB_TEMP_PATH, MTAB_PATH);
  int reason = errno;
  unlink(MTAB_TEMP_PATH);
  if (linked != 0 && reason != EEXIST) {
    error(_("mount: can't open %s for writing: %s"), MTAB_PATH, system_error_text(reason));
    return TableUpdate::not_written;
  }
  sync_table_directory();
  return TableUpdate::done;
}

}  // namespace tarnwick
