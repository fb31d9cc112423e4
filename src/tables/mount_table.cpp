// SPDX-License-Identifier: MIT
#include "tables/mount_table.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

// The fifth bad line ends the file for the stream.
constexpr int MAX_BAD_LINES = 4;

// The words written for a string column that is empty: an empty column
// would shift the ones after it on reading.
constexpr const char* EMPTY_SPEC = "none";
constexpr const char* EMPTY_NODE = "none";
constexpr const char* EMPTY_TYPE = "unknown";
constexpr const char* EMPTY_OPTS = "defaults";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void skip_blanks(std::string_view& line) {
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
}

// The next column, unescaped; the blanks after it are consumed.
std::string take_column(std::string_view& line) {
  std::size_t end = 0;
  while (end < line.size() && !is_blank(line[end])) ++end;
  std::string column = unescape_field(std::string(line.substr(0, end)));
  line.remove_prefix(end);
  skip_blanks(line);
  return column;
}

// A run of digits as a number (saturating like strtol at the 32-bit range),
// or 0 when the line does not start with a digit. False when the number is
// followed by something other than a blank or the end of the line.
bool take_number(std::string_view& line, std::int32_t& number) {
  long long value = 0;
  number = 0;
  while (!line.empty() && is_digit(line.front())) {
    if (value <= INT_MAX) value = value * 10 + (line.front() - '0');
    line.remove_prefix(1);
  }
  number = value > INT_MAX ? INT_MAX : static_cast<std::int32_t>(value);
  if (!line.empty() && !is_blank(line.front())) return false;
  skip_blanks(line);
  return true;
}

// The process-wide line buffer: one line, its newline and a NUL.
char line_buffer[MAX_TABLE_LINE + 2];

// Reads like fgets (at most size - 1 bytes, stopping after a newline) but
// returns the number of bytes read, so NUL bytes in the file cannot hide
// the newline.
std::size_t read_line(std::FILE* file, char* buffer, std::size_t size) {
  std::size_t length = 0;
  while (length + 1 < size) {
    int c = getc_unlocked(file);
    if (c == EOF) break;
    buffer[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[length] = '\0';
  return length;
}

// The next line in the shared buffer, as mount_table_read_line counts it;
// the line itself in `line`.
LineRead next_line(MountTableStream& stream, std::string_view& line) {
  std::size_t length = read_line(stream.file.get(), line_buffer, sizeof line_buffer);
  if (length == 0 || std::ferror(stream.file.get()) != 0) return LineRead::end;
  ++stream.line_number;
  line = std::string_view(line_buffer, length);
  if (line.back() != '\n' && std::feof(stream.file.get()) == 0) {
    stream.stopped = true;
    return LineRead::too_long;
  }
  return LineRead::line;
}

// Cuts the file back to its size before the first append not yet known to
// be written, and drops what stdio still buffers, so that neither this
// failure nor the final close leaves part of a line in the file.
void roll_back(MountTableStream& stream) {
  int saved = errno;
  std::FILE* file = stream.file.get();
  __fpurge(file);
  if (stream.unflushed_from >= 0 && ftruncate(fileno(file), stream.unflushed_from) == 0)
    fseeko(file, 0, SEEK_END);
  stream.unflushed_from = -1;
  stream.ends_in_newline = -1;
  std::clearerr(file);
  errno = saved;
}

// Whether the file, at its end `size`, ends in a newline (an empty one
// counts as doing so). A stream that cannot be read back (written only, or
// not a file) is taken to: its writer wrote whole lines.
bool file_ends_in_newline(std::FILE* file, off_t size) {
  if (size <= 0) return true;
  int fd = fileno(file);
  char last = '\n';
  if (fd < 0 || pread(fd, &last, 1, size - 1) != 1) return true;
  return last == '\n';
}

void report_bad_line(MountTableStream& stream) {
  ++stream.bad_lines;
  const char* suffix =
      stream.stopped || stream.bad_lines > MAX_BAD_LINES ? _("; rest of file ignored") : "";
  std::fprintf(stderr, _("[mntent]: line %d in %s is bad%s\n"), stream.line_number,
               stream.name.c_str(), suffix);
}

std::string column_text(const std::string& field, const char* when_empty) {
  return field.empty() ? std::string(when_empty) : escape_field(field);
}

}  // namespace

FileSizeSignalIgnored::FileSizeSignalIgnored(bool ignore) {
  if (!ignore) return;
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  active_ = sigaction(SIGXFSZ, &action, &previous_) == 0;
}

FileSizeSignalIgnored::FileSizeSignalIgnored(FileSizeSignalIgnored&& other) noexcept
    : active_(std::exchange(other.active_, false)), previous_(other.previous_) {}

FileSizeSignalIgnored& FileSizeSignalIgnored::operator=(FileSizeSignalIgnored&& other) noexcept {
  if (this != &other) {
    reset();
    active_ = std::exchange(other.active_, false);
    previous_ = other.previous_;
  }
  return *this;
}

void FileSizeSignalIgnored::reset() {
  if (!active_) return;
  int saved = errno;
  // Inside the mount's critical section the signal is blocked, and a blocked
  // signal is kept pending even while it is ignored; setting the ignore
  // action again discards it before the old action comes back.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
  sigaction(SIGXFSZ, &previous_, nullptr);
  active_ = false;
  errno = saved;
}

Append append_table_entry(const char* path, const MountEntry& entry) {
  FileSizeSignalIgnored file_size_signal(true);
  // Read as well as written: the last byte is looked at.
  UniqueFd fd(::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Append::open_failed;
  std::optional<std::string> line = format_table_line(entry);
  if (!line) {
    errno = ENAMETOOLONG;
    return Append::write_failed;
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return Append::write_failed;
  char last = '\n';
  if (info.st_size > 0 && ::pread(fd.get(), &last, 1, info.st_size - 1) != 1) last = '\n';
  if (last != '\n') line->insert(line->begin(), '\n');
  std::string_view left = *line;
  while (!left.empty()) {
    ssize_t written = ::write(fd.get(), left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      int reason = written < 0 ? errno : ENOSPC;
      // Whatever part of the line went out is taken back.
      [[maybe_unused]] int ignored = ::ftruncate(fd.get(), info.st_size);
      errno = reason;
      return Append::write_failed;
    }
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  if (fd.reset() != 0) return Append::write_failed;
  return Append::appended;
}

std::string escape_field(const std::string& field) {
  return octal_escape(field, [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\\' || c == '\0';
  });
}

std::string unescape_field(const std::string& field) {
  std::string text;
  text.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      text += static_cast<char>(value & 0xff);
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

MountTableStream mount_table_open(const std::string& path, const char* mode) {
  MountTableStream stream;
  stream.file_size_signal = FileSizeSignalIgnored(std::string_view(mode) != "r");
  mode_t previous = umask(077);
  stream.file.reset(std::fopen(path.c_str(), mode));
  int saved = errno;
  umask(previous);
  stream.name = path;
  stream.stopped = !stream.file;
  if (!stream.file) stream.file_size_signal.reset();
  errno = saved;
  return stream;
}

void mount_table_close(MountTableStream& stream) {
  // Lines still buffered go out now, or are cut off again: a failure here is
  // not reported, but it never leaves a torn line behind.
  if (stream.file && stream.unflushed_from >= 0) mount_table_flush(stream);
  stream.file.reset();
  stream.file_size_signal.reset();
}

LineRead mount_table_read_line(MountTableStream& stream, std::string& line) {
  if (stream.stopped) return LineRead::end;
  std::string_view read;
  LineRead result = next_line(stream, read);
  if (result == LineRead::line) line.assign(read);
  return result;
}

TableLine parse_table_line(std::string_view line, MountEntry& parsed) {
  // A NUL byte ends the line's text (the line itself ends at its newline).
  line = line.substr(0, line.find('\0'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  skip_blanks(line);
  if (line.empty() || line.front() == '#') return TableLine::nothing;

  parsed.spec = take_column(line);
  parsed.node = take_column(line);
  parsed.type = take_column(line);
  parsed.opts = take_column(line);
  if (take_number(line, parsed.freq) && take_number(line, parsed.passno)) return TableLine::entry;
  return TableLine::bad;
}

std::optional<MountEntry> mount_table_read(MountTableStream& stream) {
  while (!stream.stopped && stream.bad_lines <= MAX_BAD_LINES) {
    std::string_view line;
    LineRead result = next_line(stream, line);
    if (result == LineRead::end) return std::nullopt;
    if (result == LineRead::too_long) {
      report_bad_line(stream);
      continue;
    }
    if (line.back() == '\n') {
      line.remove_suffix(1);
    } else {
      std::fprintf(stderr, _("[mntent]: warning: no final newline at the end of %s\n"),
                   stream.name.c_str());
    }
    MountEntry entry;
    switch (parse_table_line(line, entry)) {
      case TableLine::entry: return entry;
      case TableLine::nothing: continue;
      case TableLine::bad: report_bad_line(stream); continue;
    }
  }
  return std::nullopt;
}

std::optional<std::string> format_table_line(const MountEntry& entry) {
  std::string spec = column_text(entry.spec, EMPTY_SPEC);
  // A "#" at the start of the line would make the entry a comment.
  if (spec.front() == '#') spec.replace(0, 1, "\\043");
  std::string line = concat({spec, " ", column_text(entry.node, EMPTY_NODE), " ",
                             column_text(entry.type, EMPTY_TYPE), " ",
                             column_text(entry.opts, EMPTY_OPTS), " ",
                             std::to_string(std::max(entry.freq, 0)), " ",
                             std::to_string(std::max(entry.passno, 0))});
  if (line.size() > MAX_TABLE_LINE) return std::nullopt;
  line += '\n';
  return line;
}

TableUpdate mount_table_append(MountTableStream& stream, const MountEntry& entry) {
  std::optional<std::string> line = format_table_line(entry);
  if (!line) {
    errno = ENAMETOOLONG;
    return TableUpdate::not_written;
  }
  return mount_table_append_text(stream, *line);
}

TableUpdate mount_table_append_text(MountTableStream& stream, std::string_view text) {
  std::FILE* file = stream.file.get();
  // Seeking writes out earlier appends still in the buffer; when that fails
  // they are cut off with this one.
  if (std::fseek(file, 0, SEEK_END) != 0) {
    roll_back(stream);
    return TableUpdate::not_written;
  }
  off_t end = ftello(file);
  if (stream.unflushed_from < 0) stream.unflushed_from = end;
  if (stream.ends_in_newline < 0) stream.ends_in_newline = file_ends_in_newline(file, end);
  bool written = (stream.ends_in_newline != 0 || std::fputc('\n', file) != EOF) &&
                 std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (!written) {
    roll_back(stream);
    return TableUpdate::not_written;
  }
  if (!text.empty()) stream.ends_in_newline = text.back() == '\n';
  return TableUpdate::done;
}

TableUpdate mount_table_flush(MountTableStream& stream) {
  std::FILE* file = stream.file.get();
  if (file == nullptr) {
    errno = EBADF;
    return TableUpdate::not_written;
  }
  if (std::fflush(file) == 0) {
    stream.unflushed_from = -1;
    return TableUpdate::done;
  }
  roll_back(stream);
  return TableUpdate::not_written;
}

TableUpdate mount_table_sync(MountTableStream& stream) {
  if (mount_table_flush(stream) != TableUpdate::done) return TableUpdate::not_written;
  return fsync(fileno(stream.file.get())) == 0 ? TableUpdate::done : TableUpdate::not_written;
}

}  // namespace tarnwick
