// The line format shared by /etc/fstab, /etc/mtab and /proc/mounts, and the
// stream that reads and appends such lines.
//
// One entry per line: spec node type opts freq passno, separated by blanks
// (space or tab). Space, tab, newline and backslash inside a field are written
// as "\040", "\011", "\012" and "\134"; any backslash followed by three octal
// digits is read back as that byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/handles.h"

namespace tarnwick {

struct MountEntry {
  std::string spec;
  std::string node;
  std::string type;
  std::string opts;
  std::int32_t freq = 0;
  std::int32_t passno = 0;

  bool operator==(const MountEntry&) const = default;
};

struct MountTableStream {
  UniqueFile file;          // empty when the open failed
  std::string name;         // the path, for messages
  int line_number = 0;      // lines read so far, comments and blanks included
  bool stopped = false;     // open failed or an over-long line was met
  int bad_lines = 0;        // malformed lines reported so far
  long long unflushed_from = -1;  // size before the first append not yet flushed, or -1
};

// Opens `path` with a stdio `mode` ("r", "a+", "w") under umask 077, so a file
// created here is 0600 until its writer sets the mode. Never fails itself:
// the caller tests `file` and reads errno.
MountTableStream mount_table_open(const std::string& path, const char* mode);

// Closes the stream. Appended lines still buffered are flushed first and cut
// off again if that fails (see mount_table_flush); nothing is reported.
void mount_table_close(MountTableStream& stream);

// The next entry, or absent at the end of the file, on a read error, or once
// the stream is stopped. Malformed lines are reported on standard error and
// skipped; after the fifth the rest of the file is ignored.
std::optional<MountEntry> mount_table_read(MountTableStream& stream);

// Appends `entry` as one escaped line at the end of the file. Returns 0, or 1
// with errno set when seeking or the write failed; the lines appended since
// the last flush are then cut off again. Does not flush: a full disk may
// show only in mount_table_flush.
int mount_table_append(MountTableStream& stream, const MountEntry& entry);

// Writes out the appended lines: 0 when they are all in the file, 1 with
// errno set when not (a full disk); the lines appended since the last flush
// are then cut off again, so the file never ends in a torn line.
int mount_table_flush(MountTableStream& stream);

// Field escaping of the line format (exposed for tests and the fuzzer).
std::string escape_field(const std::string& field);
std::string unescape_field(const std::string& field);

}  // namespace tarnwick
