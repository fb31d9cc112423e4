#include "tables/mount_table.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

// One line, its newline and the terminating NUL must fit: a line of more
// than 4094 characters stops the stream.
constexpr int LINE_BUFFER_SIZE = 4096;
// The fifth bad line ends the file for the stream.
constexpr int MAX_BAD_LINES = 4;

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
  std::clearerr(file);
  errno = saved;
}

void report_bad_line(MountTableStream& stream) {
  ++stream.bad_lines;
  const char* suffix =
      stream.stopped || stream.bad_lines > MAX_BAD_LINES ? _("; rest of file ignored") : "";
  std::fprintf(stderr, _("[mntent]: line %d in %s is bad%s\n"), stream.line_number,
               stream.name.c_str(), suffix);
}

}  // namespace

std::string escape_field(const std::string& field) {
  return octal_escape(field, [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\\';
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
  mode_t previous = umask(077);
  stream.file.reset(std::fopen(path.c_str(), mode));
  int saved = errno;
  umask(previous);
  stream.name = path;
  stream.stopped = !stream.file;
  errno = saved;
  return stream;
}

void mount_table_close(MountTableStream& stream) {
  // Lines still buffered go out now, or are cut off again: a failure here is
  // not reported, but it never leaves a torn line behind.
  if (stream.file && stream.unflushed_from >= 0) mount_table_flush(stream);
  stream.file.reset();
}

std::optional<MountEntry> mount_table_read(MountTableStream& stream) {
  char buffer[LINE_BUFFER_SIZE];
  while (!stream.stopped && stream.bad_lines <= MAX_BAD_LINES) {
    std::size_t length = read_line(stream.file.get(), buffer, sizeof buffer);
    if (length == 0) return std::nullopt;
    ++stream.line_number;

    std::string_view line(buffer, length);
    if (line.back() == '\n') {
      line.remove_suffix(1);
    } else if (std::feof(stream.file.get()) != 0) {
      std::fprintf(stderr, _("[mntent]: warning: no final newline at the end of %s\n"),
                   stream.name.c_str());
    } else if (std::ferror(stream.file.get()) != 0) {
      return std::nullopt;
    } else {
      stream.stopped = true;
      report_bad_line(stream);
      continue;
    }
    // A NUL byte ends the line's text (the line itself ends at its newline).
    line = line.substr(0, line.find('\0'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    skip_blanks(line);
    if (line.empty() || line.front() == '#') continue;

    MountEntry entry;
    entry.spec = take_column(line);
    entry.node = take_column(line);
    entry.type = take_column(line);
    entry.opts = take_column(line);
    if (take_number(line, entry.freq) && take_number(line, entry.passno)) return entry;
    report_bad_line(stream);
  }
  return std::nullopt;
}

int mount_table_append(MountTableStream& stream, const MountEntry& entry) {
  std::FILE* file = stream.file.get();
  // Seeking writes out earlier appends still in the buffer; when that fails
  // they are cut off with this one.
  if (std::fseek(file, 0, SEEK_END) != 0) {
    roll_back(stream);
    return 1;
  }
  if (stream.unflushed_from < 0) stream.unflushed_from = ftello(file);
  int written = std::fprintf(file, "%s %s %s %s %d %d\n", escape_field(entry.spec).c_str(),
                             escape_field(entry.node).c_str(), escape_field(entry.type).c_str(),
                             escape_field(entry.opts).c_str(), entry.freq, entry.passno);
  if (written < 0) {
    roll_back(stream);
    return 1;
  }
  return 0;
}

int mount_table_flush(MountTableStream& stream) {
  std::FILE* file = stream.file.get();
  if (file == nullptr) {
    errno = EBADF;
    return 1;
  }
  if (std::fflush(file) == 0) {
    stream.unflushed_from = -1;
    return 0;
  }
  roll_back(stream);
  return 1;
}

}  // namespace tarnwick
