// SPDX-License-Identifier: MIT
#include "tables/mtab_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "support/handles.h"
#include "support/messages.h"
#include "tables/mount_chain.h"
#include "tables/mtab_lock.h"
#include "tables/paths.h"

namespace tarnwick {

namespace {

// What a change of the table did to it.
enum class LineChange { changed, unchanged, too_long };

// Whether the reader takes every line of `text`: no run of more than
// MAX_TABLE_LINE bytes without a newline. Looked at a window of the longest
// line at a time, from its last newline on.
bool lines_fit(std::string_view text) {
  std::size_t from = 0;
  while (text.size() - from > MAX_TABLE_LINE) {
    const void* newline = memrchr(text.data() + from, '\n', MAX_TABLE_LINE + 1);
    if (newline == nullptr) return false;
    from = static_cast<std::size_t>(static_cast<const char*>(newline) - text.data()) + 1;
  }
  return true;
}

// Calls `visit(start, end)` for the lines of `text` from the last to the
// first (each from `start` to `end`, its newline included) until it returns
// true: a change looks for the last line that holds its entry, which is
// usually at the end, without going through the others.
template <typename Visit>
void lines_from_end(std::string_view text, Visit&& visit) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t before = text[end - 1] == '\n' ? end - 1 : end;
    const void* newline = memrchr(text.data(), '\n', before);
    std::size_t start =
        newline == nullptr
            ? 0
            : static_cast<std::size_t>(static_cast<const char*>(newline) - text.data()) + 1;
    if (visit(start, end)) return;
    end = start;
  }
}

// Whether a line of the table holds an entry that is not an "ignore" entry
// (those are for other programs and kept as they are); the entry in
// `parsed`.
bool entry_on_line(std::string_view text, MountEntryView& parsed) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return parse_table_line(text, parsed) == TableLine::entry && parsed.type != "ignore";
}

// The new table, as the pieces of the old one it keeps and the line made
// anew (`made`) between them.
struct NewTable {
  std::vector<std::string_view> pieces;
  std::string made;
};

// Gives the last entry for `node` the options of `entry`, re-encoding that
// line alone, or adds `entry` as a last line (after a newline that ends a
// torn last line). too_long (errno set) when the line would be too long to
// read back.
LineChange change_entry(std::string_view text, NewTable& table, const std::string& node,
                        const MountEntry& entry) {
  MountEntry changed = entry;
  std::optional<std::pair<std::size_t, std::size_t>> target;
  MountEntryView parsed;
  lines_from_end(text, [&](std::size_t start, std::size_t end) {
    if (!entry_on_line(text.substr(start, end - start), parsed) || parsed.node != node)
      return false;
    target = {start, end};
    changed = parsed.entry();
    return true;
  });
  changed.opts = entry.opts;
  std::optional<std::string> encoded = format_table_line(changed);
  if (!encoded) {
    errno = ENAMETOOLONG;
    return LineChange::too_long;
  }
  table.made = std::move(*encoded);
  if (target) {
    table.pieces = {text.substr(0, target->first), table.made, text.substr(target->second)};
  } else {
    table.pieces = {text};
    if (!text.empty() && text.back() != '\n') table.pieces.push_back("\n");
    table.pieces.push_back(table.made);
  }
  return LineChange::changed;
}

// The node of a mount below `from` once the tree moved to `to`; absent for a
// node outside the tree.
std::optional<std::string> moved_node(std::string_view node, const std::string& from,
                                      const std::string& to) {
  if (node.size() <= from.size() || node.compare(0, from.size(), from) != 0) return std::nullopt;
  // "/" is the one node that ends in a slash; below any other, the next
  // byte is one.
  if (from != "/" && node[from.size()] != '/') return std::nullopt;
  std::string_view rest = node.substr(from.size());
  std::string base = to == "/" ? "" : to;
  return from == "/" ? base + "/" + std::string(rest) : base + std::string(rest);
}

// Renames the last entry on `from` to `to`, and the entries below `from`
// recorded after it (the mounts that moved with it) into `to`: everything
// from that line on is made anew, the other lines there copied as they
// are. unchanged when no entry is on `from`; too_long (errno set) when a
// renamed line would be too long to read back.
LineChange move_entries(std::string_view text, NewTable& table, const std::string& from,
                        const std::string& to) {
  MountEntryView parsed;
  std::optional<std::size_t> top;
  lines_from_end(text, [&](std::size_t start, std::size_t end) {
    if (!entry_on_line(text.substr(start, end - start), parsed) || parsed.node != from)
      return false;
    top = start;
    return true;
  });
  if (!top) return LineChange::unchanged;
  std::string made;
  for (std::size_t at = *top; at < text.size();) {
    std::size_t newline = text.find('\n', at);
    std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view line = text.substr(at, end - at);
    std::optional<std::string> node;
    if (entry_on_line(line, parsed))
      node = at == *top ? std::optional<std::string>(to) : moved_node(parsed.node, from, to);
    if (node) {
      MountEntry moved = parsed.entry();
      moved.node = std::move(*node);
      std::optional<std::string> encoded = format_table_line(moved);
      if (!encoded) {
        errno = ENAMETOOLONG;
        return LineChange::too_long;
      }
      made += *encoded;
    } else {
      made += line;
    }
    at = end;
  }
  table.made = std::move(made);
  table.pieces = {text.substr(0, *top), table.made};
  return LineChange::changed;
}

// Takes out the last line holding an entry with the spec and node of
// `entry`; unchanged when there is none.
LineChange remove_entry(std::string_view text, NewTable& table, const MountEntry& entry) {
  MountEntryView parsed;
  LineChange result = LineChange::unchanged;
  lines_from_end(text, [&](std::size_t start, std::size_t end) {
    if (!entry_on_line(text.substr(start, end - start), parsed) || parsed.node != entry.node ||
        parsed.spec != entry.spec)
      return false;
    table.pieces = {text.substr(0, start), text.substr(end)};
    result = LineChange::changed;
    return true;
  });
  return result;
}

// How writing /etc/mtab.tmp ended: complete, or the step that failed.
enum class Replacement { written, open_failed, write_failed, mode_failed };

// Writes the table made of `pieces` into /etc/mtab.tmp in one pass (one
// piece through the stream's buffer, several at once with writev: nothing
// of the old table is copied), flushes it to the disk and gives it mode
// 0644. On `write_failed` the partial file is removed (rather than left to
// hold the last free space); on `mode_failed` it is complete. errno tells
// why.
Replacement write_replacement(const std::vector<std::string_view>& pieces) {
  MountTableStream replacement = mount_table_open(MTAB_TEMP_PATH, "w");
  if (!replacement.file) return Replacement::open_failed;
  bool written = (pieces.size() == 1 ? mount_table_append_text(replacement, pieces.front())
                                     : mount_table_append_pieces(replacement, pieces)) ==
                 TableUpdate::done;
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

// Reads /etc/mtab whole under the lock, lets `change` make the new table
// of it, and puts that in place through /etc/mtab.tmp: flushed to the disk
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
  // this reader finds bad) is written back as it was; what was not read
  // (after a read error, or past a line longer than any the writer writes)
  // would be lost by a rewrite.
  bool read = mount_table_read_all(current);
  if (!read)
    error(_("warning: error reading %s: %s"), current.name.c_str(),
          system_error_text(current.read_errno));
  mount_table_close(current);
  if (!read || !lines_fit(current.text)) {
    error(_("cannot read %s completely - mtab not updated"), MTAB_PATH);
    return Rewrite::left_as_it_was;
  }
  NewTable table;
  switch (change(std::string_view(current.text), table)) {
    case LineChange::unchanged: return Rewrite::replaced;
    case LineChange::too_long:
      error(_("error writing %s: %s"), MTAB_TEMP_PATH, system_error_text(errno));
      return Rewrite::not_written;
    case LineChange::changed: break;
  }

  switch (write_replacement(table.pieces)) {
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

// The rewrite of the records of a mount that stays (a remount, a move):
// when they could not be changed the mount is as it is and the old records
// stand, so only a table half written counts. Nothing to do where /etc/mtab
// is missing or a link.
template <typename Change>
TableUpdate change_records(MountTables& tables, int verbose, Change&& change) {
  if (mtab_missing(tables) || mtab_is_symlink(tables)) return TableUpdate::done;
  switch (rewrite_table(verbose, std::forward<Change>(change))) {
    case Rewrite::lock_failed: return TableUpdate::lock_failed;
    case Rewrite::not_written: return TableUpdate::not_written;
    case Rewrite::replaced:
    case Rewrite::left_as_it_was: break;
  }
  return TableUpdate::done;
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
  return change_records(tables, verbose, [&](std::string_view text, NewTable& table) {
    return change_entry(text, table, node, entry);
  });
}

TableUpdate mtab_move(MountTables& tables, const std::string& from, const std::string& to,
                      int verbose) {
  return change_records(tables, verbose, [&](std::string_view text, NewTable& table) {
    return move_entries(text, table, from, to);
  });
}

TableUpdate mtab_remove(MountTables& tables, const MountEntry& entry, int verbose) {
  if (mtab_missing(tables) || mtab_is_symlink(tables)) return TableUpdate::done;
  switch (rewrite_table(verbose, [&](std::string_view text, NewTable& table) {
    return remove_entry(text, table, entry);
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
  std::optional<std::string> line;
  std::vector<std::string_view> lines;
  if (root) {
    line = format_table_line(*root);
    if (!line) {
      error(_("mount: error writing %s: %s"), MTAB_TEMP_PATH, system_error_text(ENAMETOOLONG));
      return TableUpdate::not_written;
    }
    lines.push_back(*line);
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
