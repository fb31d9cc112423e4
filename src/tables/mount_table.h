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
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/handles.h"
#include "support/text_buffer.h"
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

// An entry as a reader sees it without keeping it: each column is a view of
// the line read (valid until the next read) when it holds no escape, else
// of its unescaped text in `unescaped`, whose storage is reused from line to
// line. Nothing is allocated per column once the storage is long enough.
struct MountEntryView {
  std::string_view spec;
  std::string_view node;
  std::string_view type;
  std::string_view opts;
  std::int32_t freq = 0;
  std::int32_t passno = 0;
  std::string unescaped[4];

  MountEntry entry() const {
    return MountEntry{std::string(spec), std::string(node), std::string(type), std::string(opts),
                      freq, passno};
  }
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
  // The stdio position is where the last append left it, at the end: the
  // next append of the same batch need not seek (which would write out the
  // buffer line by line).
  bool appending = false;
  // Set by mount_table_read_all: the rest of the file is in `text`, and the
  // lines are taken from there (`taken` bytes of it so far). Set by
  // mount_table_read_ahead too, with `windowed`: `text` then holds the part
  // of the file being read, refilled as the lines are taken.
  bool in_memory = false;
  bool windowed = false;
  bool at_end = false;  // windowed: the file was read to its end (or a read error)
  TextBuffer text;
  std::size_t taken = 0;
  std::size_t line_start = 0;  // where in `text` the last line taken begins
  int read_errno = 0;  // why the read of `text` stopped early, or 0
};

// Opens `path` with a stdio `mode` ("r", "a+", "w") under umask 077, so a file
// created here is 0600 until its writer sets the mode. A stream opened for
// writing ignores SIGXFSZ until it is closed. Never fails itself: the caller
// tests `file` and reads errno.
MountTableStream mount_table_open(const std::string& path, const char* mode);

// Closes the stream. Appended lines still buffered are flushed first and cut
// off again if that fails (see mount_table_flush); nothing is reported.
void mount_table_close(MountTableStream& stream);

// Reads the rest of the file into the stream's memory in large reads; the
// lines and entries that follow come from there, with the same rules. False
// after a read error (ferror on the file then says so; what was read before
// it is kept, and the reader stops as it would have at the error).
bool mount_table_read_all(MountTableStream& stream);

// Makes the stream read the file in large pieces into a window of its
// memory that is reused as the lines are taken (a table of any size costs
// the window's pages only); the lines follow the same rules. To be called
// before anything was read.
void mount_table_read_ahead(MountTableStream& stream);

// Whether the reader took every line of the file: no read error, and not
// stopped before the end (a stop on the very last line loses nothing).
bool mount_table_read_whole(MountTableStream& stream);

// How reading one line ended.
enum class LineRead {
  line,      // `line` holds it
  end,       // the end of the file, or a read error (ferror tells them apart)
  too_long,  // longer than MAX_TABLE_LINE: the stream is stopped
};
// The next line as it is in the file, its newline included when it has one.
// Counts the line in `line_number`.
LineRead mount_table_read_line(MountTableStream& stream, std::string& line);
// The same, without a copy: `line` is valid until the next read of the
// stream; after mount_table_read_all, as long as the stream's `text` is.
LineRead mount_table_next_line(MountTableStream& stream, std::string_view& line);

// What one line of a table holds (`line` without its newline).
enum class TableLine { entry, nothing, bad };
// `entry` with `parsed` filled; `nothing` for a blank line or a comment;
// `bad` when the numbers are malformed. The columns are assigned into
// `parsed`'s strings, so a reader that reuses one entry allocates nothing
// once they are long enough.
TableLine parse_table_line(std::string_view line, MountEntry& parsed);
// The same into views (see MountEntryView): the columns of an entry stay
// valid while `line` and `parsed` do.
TableLine parse_table_line(std::string_view line, MountEntryView& parsed);
// The same for the line of `length` bytes at `start` of `text`, which may be
// read past the line's end to the end of `text` (a quicker look).
TableLine parse_table_line(std::string_view text, std::size_t start, std::size_t length,
                           MountEntryView& parsed);

// The next entry, or absent at the end of the file, on a read error, or once
// the stream is stopped. Malformed lines are reported on standard error and
// skipped; after the fifth the rest of the file is ignored.
std::optional<MountEntry> mount_table_read(MountTableStream& stream);
// The same into `entry` (its strings reused): true with the entry, false
// where mount_table_read answers absent.
bool mount_table_read_into(MountTableStream& stream, MountEntry& entry);
// The same as views, valid until the next read of the stream.
bool mount_table_read_into(MountTableStream& stream, MountEntryView& entry);

// A line of a table in memory that holds a record in its plainest form, as
// most lines of a large table do: at most 63 bytes, starting with its
// spec, six columns with no escape, NUL or carriage return in them, the
// last two "0 0", and a type other than "ignore".
struct PlainLine {
  std::size_t start = 0;   // where in the stream's `text`
  std::size_t length = 0;  // without the newline
  std::string_view spec;
  std::string_view node;
};
// Takes the next line of a stream read into memory when it is such a line
// (read_into would take it as an entry, with nothing to say of it): true
// with it in `line`; false, nothing taken, for any other line, which
// mount_table_read_into then takes by the general rules. A quicker look
// for a reader that wants only where the entries are.
bool mount_table_take_plain_line(MountTableStream& stream, PlainLine& line);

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
// way. Only the first append after the stream was opened, read or flushed
// seeks to the end; the lines of one batch then go out in the buffer's
// large writes.
TableUpdate mount_table_append_text(MountTableStream& stream, std::string_view text);

// Appends `pieces` one after the other as mount_table_append_text appends
// their concatenation, in as few writes as the system takes (writev, past
// the stdio buffer): a rewrite hands over the parts of the table it keeps
// without copying them.
TableUpdate mount_table_append_pieces(MountTableStream& stream,
                                      const std::vector<std::string_view>& pieces);

// The text of a table written line after line as mount_table_append_text
// writes `lines` into an empty file: each as it is, and a newline put
// between a line that has none (a torn last line) and the next.
std::string table_text(const std::vector<std::string_view>& lines);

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
// unescape_field of `field` into `text` (its storage reused).
void unescape_field_into(std::string_view field, std::string& text);

}  // namespace tarnwick
