// SPDX-License-Identifier: MIT
// The line format shared by /etc/fstab, /etc/mtab and /proc/mounts, and the
// stream that reads and appends such lines.
//
// One entry per line: spec node type opts freq passno, separated by blanks
// (space or tab). Space, tab, newline, backslash and NUL inside a field are
// written as "\040", "\011", "\012", "\134" and "\000", and a "#" that
// begins the spec as "\043"; any backslash followed by three octal digits is
// read back as that byte. Every line the writer writes reads back as the
// entry written (see format_table_line for the few entries that cannot be).
#pragma once

#include <climits>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/handles.h"
#include "tables/table_update.h"

namespace tarnwick {

// The longest line, newline not counted, that the writer writes and that the
// reader takes. The kernel takes no source, mount point or type longer than
// PATH_MAX bytes and no more than a page of options, so each string column of
// a record of a real mount holds at most PATH_MAX bytes, which escaping at
// most quadruples; the rest covers the numbers, the blanks and a carriage
// return of an edited file.
inline constexpr std::size_t MAX_TABLE_LINE = 4 * 4 * PATH_MAX + 64;

struct MountEntry {
  std::string spec;
  std::string node;
  std::string type;
  std::string opts;
  std::int32_t freq = 0;
  std::int32_t passno = 0;

  bool operator==(const MountEntry&) const = default;
};

// While it is held, SIGXFSZ is ignored: a write past the file-size limit
// then fails with EFBIG and is handled as a full disk is, instead of ending
// the program part-way through a line. The previous action comes back at the
// end.
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() = default;
  explicit FileSizeSignalIgnored(bool ignore);
  FileSizeSignalIgnored(FileSizeSignalIgnored&& other) noexcept;
  FileSizeSignalIgnored& operator=(FileSizeSignalIgnored&& other) noexcept;
  FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;
  ~FileSizeSignalIgnored() { reset(); }
  void reset();

 private:
  bool active_ = false;
  struct sigaction previous_ {};
};

struct MountTableStream {
  // Declared before `file`: the signal stays ignored until the stream's last
  // buffered bytes are written at its close.
  FileSizeSignalIgnored file_size_signal;
  UniqueFile file;          // empty when the open failed
  std::string name;         // the path, for messages
  int line_number = 0;      // lines read so far, comments and blanks included
  bool stopped = false;     // open failed or an over-long line was met
  int bad_lines = 0;        // malformed lines reported so far
  long long unflushed_from = -1;  // size before the first append not yet flushed, or -1
  int ends_in_newline = -1;  // whether the file (with what is buffered) does; -1 not yet known
};

// Opens `path` with a stdio `mode` ("r", "a+", "w") under umask 077, so a file
// created here is 0600 until its writer sets the mode. A stream opened for
// writing ignores SIGXFSZ until it is closed. Never fails itself: the caller
// tests `file` and reads errno.
MountTableStream mount_table_open(const std::string& path, const char* mode);

// Closes the stream. Appended lines still buffered are flushed first and cut
// off again if that fails (see mount_table_flush); nothing is reported.
void mount_table_close(MountTableStream& stream);

// How reading one line ended.
enum class LineRead {
  line,      // `line` holds it
  end,       // the end of the file, or a read error (ferror tells them apart)
  too_long,  // longer than MAX_TABLE_LINE: the stream is stopped
};
// The next line as it is in the file, its newline included when it has one.
// Counts the line in `line_number`.
LineRead mount_table_read_line(MountTableStream& stream, std::string& line);

// What one line of a table holds (`line` without its newline).
enum class TableLine { entry, nothing, bad };
// `entry` with `parsed` filled; `nothing` for a blank line or a comment;
// `bad` when the numbers are malformed.
TableLine parse_table_line(std::string_view line, MountEntry& parsed);

// The next entry, or absent at the end of the file, on a read error, or once
// the stream is stopped. Malformed lines are reported on standard error and
// skipped; after the fifth the rest of the file is ignored.
std::optional<MountEntry> mount_table_read(MountTableStream& stream);

// The line the writer writes for `entry`, newline included. A string column
// that is empty is written as "none" ("unknown" for the type, "defaults" for
// the options) and a negative number as 0, so that no column is lost or makes
// the line bad on reading. Absent when the line would be longer than
// MAX_TABLE_LINE.
std::optional<std::string> format_table_line(const MountEntry& entry);

// Appends `entry` as one escaped line at the end of the file. Returns done,
// or not_written with errno set when seeking or the write failed (ENAMETOOLONG: the line
// would be too long to read back; nothing is written); the lines appended
// since the last flush are then cut off again. Does not flush: a full disk
// may show only in mount_table_flush. A file whose last line has no newline
// (its writer was killed part-way through it) gets one first, so the torn
// line stays a line of its own and the new one is whole.
TableUpdate mount_table_append(MountTableStream& stream, const MountEntry& entry);

// Appends `text`, lines as mount_table_read_line returns them, in the same
// way.
TableUpdate mount_table_append_text(MountTableStream& stream, std::string_view text);

// Writes out the appended lines: done when they are all in the file,
// not_written with errno set when not (a full disk); the lines appended since
// the last flush are then cut off again, so the file never ends in a torn
// line.
TableUpdate mount_table_flush(MountTableStream& stream);

// mount_table_flush, then the file's data flushed to the disk (fsync): done
// when it is there, not_written with errno set when not.
TableUpdate mount_table_sync(MountTableStream& stream);

// How an append ended; errno tells why it failed.
enum class Append { appended, open_failed, write_failed };

// Appends `entry` to the table file at `path` in one write through a
// descriptor opened for appending (created with mode 0600 when missing),
// without reading the table back: only its last byte is looked at, and a
// torn last line left by a killed writer gets its newline in the same
// write. A failed write (ENAMETOOLONG for a line too long to read back) cuts
// the file back to what it held, so it never ends in a torn line.
Append append_table_entry(const char* path, const MountEntry& entry);

// Field escaping of the line format (exposed for tests and the fuzzer).
std::string escape_field(const std::string& field);
std::string unescape_field(const std::string& field);

}  // namespace tarnwick
