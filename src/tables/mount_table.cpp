// SPDX-License-Identifier: MIT
#include "tables/mount_table.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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

// Where the column that starts at `p` ends (at its first blank, or at
// `end`), and whether a backslash is in it. Bytes may be read up to
// `readable` (at least `end`): sixteen at a step where the processor has
// the instructions for it, which a table of thousands of lines notices.
const char* column_end(const char* p, const char* end, const char* readable, bool& escaped) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; p < end; p += 16) {
    __m128i chunk;
    std::size_t valid = static_cast<std::size_t>(end - p);
    if (readable - p >= 16) {
      chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else {
      alignas(16) char tail[16] = {};
      std::memcpy(tail, p, valid);
      chunk = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    }
    unsigned in_line = valid >= 16 ? 0xffffu : (1u << valid) - 1;
    unsigned blanks = static_cast<unsigned>(_mm_movemask_epi8(
                          _mm_or_si128(_mm_cmpeq_epi8(chunk, space), _mm_cmpeq_epi8(chunk, tab)))) &
                      in_line;
    unsigned backslashes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, backslash))) & in_line;
    if (blanks != 0) {
      unsigned first = blanks & (~blanks + 1);
      if ((backslashes & (first - 1)) != 0) escaped = true;
      return p + __builtin_ctz(blanks);
    }
    if (backslashes != 0) escaped = true;
  }
  return end;
#else
  (void)readable;
  for (; p < end && !is_blank(*p); ++p)
    if (*p == '\\') escaped = true;
  return p;
#endif
}

// The line being parsed: what is left of it, and how far it may be read.
struct LineLeft {
  const char* p;
  const char* end;
  const char* readable;
};

void skip_blanks(LineLeft& line) {
  while (line.p < line.end && is_blank(*line.p)) ++line.p;
}

// The next column, unescaped into `unescaped` when it needs it; the blanks
// after it are consumed.
std::string_view take_column(LineLeft& line, std::string& unescaped) {
  bool escaped = false;
  const char* start = line.p;
  line.p = column_end(line.p, line.end, line.readable, escaped);
  std::string_view column(start, static_cast<std::size_t>(line.p - start));
  if (escaped) {
    unescape_field_into(column, unescaped);
    column = unescaped;
  }
  skip_blanks(line);
  return column;
}

// A run of digits as a number (saturating like strtol at the 32-bit range),
// or 0 when the line does not start with a digit. False when the number is
// followed by something other than a blank or the end of the line.
bool take_number(LineLeft& line, std::int32_t& number) {
  long long value = 0;
  for (; line.p < line.end && is_digit(*line.p); ++line.p)
    if (value <= INT_MAX) value = value * 10 + (*line.p - '0');
  number = value > INT_MAX ? INT_MAX : static_cast<std::int32_t>(value);
  if (line.p < line.end && !is_blank(*line.p)) return false;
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

// The window of the file read in pieces: what remains of it moved to its
// start and the rest of the window filled from the file.
constexpr std::size_t WINDOW_SIZE = 2 * (MAX_TABLE_LINE + 1);

// Reads the rest of the stream's file, or a window's worth of it, into
// `text` after what it holds: large reads straight into it (the stream is
// unbuffered for them). The first read gets room of `chunk` bytes exactly
// (the file's size and one, where it has one); a file that grows, or one of
// the kernel's, gets more in doubling steps. Sets read_errno on a read
// error.
void read_into_text(MountTableStream& stream, std::size_t chunk, bool whole) {
  std::FILE* file = stream.file.get();
  char* room = stream.text.room(chunk);
  for (;;) {
    std::size_t got = std::fread(room, 1, chunk, file);
    stream.text.grown_by(got);
    if (got < chunk || !whole) {
      if (got < chunk) stream.at_end = true;
      break;
    }
    chunk = std::max<std::size_t>(chunk, 64 * 1024);
    room = stream.text.room_doubling(chunk);
  }
  if (std::ferror(file) != 0) stream.read_errno = errno != 0 ? errno : EIO;
}

// Moves the part of a line the window ends in to its start and fills the
// rest from the file.
void refill_window(MountTableStream& stream) {
  if (!stream.windowed || stream.at_end || !stream.file) return;
  stream.text.erase_front(stream.taken);
  stream.taken = 0;
  read_into_text(stream, WINDOW_SIZE - stream.text.size(), false);
}

// The next line of the text read in by mount_table_read_all, as next_line
// takes it from the file: at most MAX_TABLE_LINE + 1 bytes, up to and with
// the newline.
LineRead next_line_in_memory(MountTableStream& stream, std::string_view& line) {
  std::size_t left = 0;
  std::size_t limit = 0;
  const void* newline = nullptr;
  // A window is refilled only once it no longer holds the next whole line,
  // so what moves to its start is part of one line, not half the window;
  // after the refill it holds the longest line or the rest of the file.
  for (bool refilled = false;; refilled = true) {
    left = stream.text.size() - stream.taken;
    limit = std::min(left, MAX_TABLE_LINE + 1);
    newline = limit > 0 ? std::memchr(stream.text.data() + stream.taken, '\n', limit) : nullptr;
    if (newline != nullptr || left > MAX_TABLE_LINE || refilled || !stream.windowed) break;
    refill_window(stream);
  }
  if (left == 0) {
    if (stream.read_errno != 0) errno = stream.read_errno;
    return LineRead::end;
  }
  const char* start = stream.text.data() + stream.taken;
  std::size_t length =
      newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1
                         : limit;
  // A line cut off by a read error is not handed out, as the file reader
  // would not have.
  if (newline == nullptr && length == left && stream.read_errno != 0) {
    errno = stream.read_errno;
    return LineRead::end;
  }
  stream.line_start = stream.taken;
  stream.taken += length;
  ++stream.line_number;
  line = std::string_view(start, length);
  if (newline == nullptr && length == MAX_TABLE_LINE + 1) {
    stream.stopped = true;
    return LineRead::too_long;
  }
  return LineRead::line;
}

// The next line in the shared buffer (or the stream's memory), as
// mount_table_read_line counts it; the line itself in `line`.
LineRead next_line(MountTableStream& stream, std::string_view& line) {
  if (stream.in_memory) return next_line_in_memory(stream, line);
  stream.appending = false;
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
  stream.appending = false;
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

// After the file reader gave up: whether it had nonetheless reached the end
// of the file.
bool file_read_to_end(std::FILE* file) {
  if (std::ferror(file) != 0) return false;
  if (std::feof(file) != 0) return true;
  int saved = errno;
  bool at_end = std::getc(file) == EOF && std::ferror(file) == 0;
  if (at_end) errno = saved;
  return at_end;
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
  unescape_field_into(field, text);
  return text;
}

void unescape_field_into(std::string_view field, std::string& text) {
  // Most columns hold no escape at all: one copy.
  if (field.find('\\') == std::string_view::npos) {
    text.assign(field);
    return;
  }
  text.clear();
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
}

MountTableStream mount_table_open(const std::string& path, const char* mode) {
  MountTableStream stream;
  const bool reading = std::string_view(mode) == "r";
  stream.file_size_signal = FileSizeSignalIgnored(!reading);
  // Only an open that may create the file needs the mask (two system calls
  // in every open otherwise).
  mode_t previous = reading ? 0 : umask(077);
  stream.file.reset(std::fopen(path.c_str(), mode));
  int saved = errno;
  if (!reading) umask(previous);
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

namespace {

// The stream's reads go straight into its memory: no stdio buffer of its
// own (which would cost a copy and its pages). Only before the first read.
void unbuffered(MountTableStream& stream) {
  if (stream.line_number == 0 && !stream.in_memory) setvbuf(stream.file.get(), nullptr, _IONBF, 0);
}

}  // namespace

namespace {

// The size of the stream's file where it is a regular one (a file of the
// kernel's says 0 whatever it holds).
std::optional<std::size_t> regular_file_size(MountTableStream& stream) {
  struct stat info;
  int fd = fileno(stream.file.get());
  if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0)
    return static_cast<std::size_t>(info.st_size);
  return std::nullopt;
}

bool read_all_of(MountTableStream& stream, std::optional<std::size_t> size) {
  unbuffered(stream);
  stream.in_memory = true;
  stream.appending = false;
  // The file's size, where it has one, is read in one go; a file of the
  // kernel's or one that grows meanwhile in further pieces.
  // A file that says it is empty is read into small room first: most are
  // (an empty fstab), and one of the kernel's grows the room as it goes.
  read_into_text(stream, size && *size > 0 ? *size + 1 : size ? 4096 : 64 * 1024, true);
  return stream.read_errno == 0;
}

}  // namespace

bool mount_table_read_all(MountTableStream& stream) {
  if (!stream.file) {
    stream.in_memory = true;
    return true;
  }
  return read_all_of(stream, regular_file_size(stream));
}

void mount_table_read_ahead(MountTableStream& stream) {
  if (stream.file) {
    // A file no larger than the window is read whole, into room of its own
    // size (or in pieces, for one of the kernel's): the window's pages are
    // for tables larger than that.
    std::optional<std::size_t> size = regular_file_size(stream);
    if (size && *size < WINDOW_SIZE) {
      read_all_of(stream, size);
      return;
    }
    unbuffered(stream);
  }
  stream.in_memory = true;
  stream.windowed = true;
  stream.appending = false;
}

bool mount_table_read_whole(MountTableStream& stream) {
  if (stream.in_memory) {
    if (stream.taken == stream.text.size()) refill_window(stream);
    return stream.read_errno == 0 && stream.taken == stream.text.size() &&
           (!stream.windowed || stream.at_end);
  }
  return stream.file && file_read_to_end(stream.file.get());
}

LineRead mount_table_read_line(MountTableStream& stream, std::string& line) {
  std::string_view read;
  LineRead result = mount_table_next_line(stream, read);
  if (result == LineRead::line) line.assign(read);
  return result;
}

LineRead mount_table_next_line(MountTableStream& stream, std::string_view& line) {
  if (stream.stopped) return LineRead::end;
  return next_line(stream, line);
}

namespace {

// parse_table_line of the line from `begin` to `end`, whose bytes may be
// read up to `readable`, byte by byte.
TableLine parse_columns_bytewise(const char* begin, const char* end, const char* readable,
                                 MountEntryView& parsed) {
  // A NUL byte ends the line's text (the line itself ends at its newline).
  if (const void* nul = std::memchr(begin, '\0', static_cast<std::size_t>(end - begin)))
    end = static_cast<const char*>(nul);
  if (end > begin && end[-1] == '\r') --end;

  LineLeft line{begin, end, readable};
  skip_blanks(line);
  if (line.p == line.end || *line.p == '#') return TableLine::nothing;

  parsed.spec = take_column(line, parsed.unescaped[0]);
  parsed.node = take_column(line, parsed.unescaped[1]);
  parsed.type = take_column(line, parsed.unescaped[2]);
  parsed.opts = take_column(line, parsed.unescaped[3]);
  if (take_number(line, parsed.freq) && take_number(line, parsed.passno)) return TableLine::entry;
  return TableLine::bad;
}

#if defined(__SSE2__)
// The bytes of up to 64 from a line's start, looked at sixteen at a time:
// bit i of each mask stands for byte i. `special` marks the bytes that
// need the byte reader (a backslash, a NUL).
struct LineMarks {
  std::uint64_t blanks = 0;
  std::uint64_t newlines = 0;
  std::uint64_t special = 0;
};

// The marks of the 16-byte parts of `p` from `part` on, added to `marks`,
// until one holds a newline (`to_newline`) or through part `last`.
void mark_parts(const char* p, int part, int last, bool to_newline, LineMarks& marks) {
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i nul = _mm_setzero_si128();
  const __m128i newline = _mm_set1_epi8('\n');
  for (; part <= last; ++part) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
    auto mask = [&](__m128i matches) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(matches)))
             << (16 * part);
    };
    marks.blanks |= mask(_mm_or_si128(_mm_cmpeq_epi8(chunk, space), _mm_cmpeq_epi8(chunk, tab)));
    marks.special |=
        mask(_mm_or_si128(_mm_cmpeq_epi8(chunk, backslash), _mm_cmpeq_epi8(chunk, nul)));
    marks.newlines |= mask(_mm_cmpeq_epi8(chunk, newline));
    if (to_newline && marks.newlines != 0) return;
  }
}

std::uint64_t first_bits(std::size_t count) {
  return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// parse_columns for a line of at most 64 bytes, marked through its end,
// that holds no backslash and no NUL (most lines of a table): its columns
// found from the marks, with the byte reader's rules. A column starts at a
// filled byte after a blank (or the line's start) and ends at a filled byte
// before one: the lowest bit of each mask is the next column's.
TableLine parse_marked_line(const char* begin, std::size_t length, const LineMarks& marks,
                            MountEntryView& parsed) {
  if (length > 0 && begin[length - 1] == '\r') --length;
  std::uint64_t filled = ~marks.blanks & first_bits(length);
  std::uint64_t starts = filled & ~(filled << 1);
  std::uint64_t ends = filled & ~(filled >> 1);
  if (starts == 0 || begin[__builtin_ctzll(starts)] == '#') return TableLine::nothing;

  // A line of fewer columns leaves the last ones empty, as the byte reader
  // does.
  std::string_view* columns[] = {&parsed.spec, &parsed.node, &parsed.type, &parsed.opts};
  for (std::string_view* column : columns) {
    if (starts == 0) {
      *column = std::string_view(begin + length, 0);
      continue;
    }
    auto first = static_cast<std::size_t>(__builtin_ctzll(starts));
    auto last = static_cast<std::size_t>(__builtin_ctzll(ends));
    starts &= starts - 1;
    ends &= ends - 1;
    *column = std::string_view(begin + first, last + 1 - first);
  }
  std::size_t at = starts != 0 ? static_cast<std::size_t>(__builtin_ctzll(starts)) : length;
  // Most records end in "0 0".
  if (length - at == 3 && std::memcmp(begin + at, "0 0", 3) == 0) {
    parsed.freq = 0;
    parsed.passno = 0;
    return TableLine::entry;
  }
  LineLeft line{begin + at, begin + length, begin + length};
  if (take_number(line, parsed.freq) && take_number(line, parsed.passno)) return TableLine::entry;
  return TableLine::bad;
}

// The line of `length` bytes at `begin` (64 of which may be read), parsed
// from marks through its end, or byte by byte where it holds a byte that
// needs it.
TableLine parse_short_line(const char* begin, std::size_t length, LineMarks& marks, int marked,
                           MountEntryView& parsed) {
  int last = length == 0 ? 0 : static_cast<int>((length - 1) / 16);
  if (last >= marked) mark_parts(begin, marked, last, false, marks);
  if ((marks.special & first_bits(length)) != 0)
    return parse_columns_bytewise(begin, begin + length, begin + 64, parsed);
  return parse_marked_line(begin, length, marks, parsed);
}
#endif

TableLine parse_columns(const char* begin, const char* end, const char* readable,
                        MountEntryView& parsed) {
#if defined(__SSE2__)
  if (end - begin <= 64 && readable - begin >= 64) {
    LineMarks marks;
    return parse_short_line(begin, static_cast<std::size_t>(end - begin), marks, 0, parsed);
  }
#endif
  return parse_columns_bytewise(begin, end, readable, parsed);
}

}  // namespace

TableLine parse_table_line(std::string_view line, MountEntryView& parsed) {
  const char* end = line.data() + line.size();
  return parse_columns(line.data(), end, end, parsed);
}

TableLine parse_table_line(std::string_view text, std::size_t start, std::size_t length,
                           MountEntryView& parsed) {
  const char* begin = text.data() + start;
  return parse_columns(begin, begin + length, text.data() + text.size(), parsed);
}

namespace {

// The columns of `view` into `entry`'s strings (their storage reused).
TableLine assign_entry(TableLine kind, const MountEntryView& view, MountEntry& entry) {
  if (kind == TableLine::nothing) return kind;
  entry.spec.assign(view.spec);
  entry.node.assign(view.node);
  entry.type.assign(view.type);
  entry.opts.assign(view.opts);
  entry.freq = view.freq;
  entry.passno = view.passno;
  return kind;
}

}  // namespace

TableLine parse_table_line(std::string_view line, MountEntry& parsed) {
  MountEntryView view;
  return assign_entry(parse_table_line(line, view), view, parsed);
}

std::optional<MountEntry> mount_table_read(MountTableStream& stream) {
  MountEntry entry;
  if (!mount_table_read_into(stream, entry)) return std::nullopt;
  return entry;
}

namespace {

// The next line of the stream's memory where it ends within the 64 bytes
// that may be read from its start (most lines of a table): its end and its
// columns found by the same look, as next_line and parse_columns would
// take them. False, with nothing taken, for any other line.
#if defined(__SSE2__)
// The look the quick readers take at the next line of the stream's memory:
// its first 64 bytes marked as far as its newline, and its length without
// it. False for a stream not in memory, fewer than 64 bytes left, or a
// line that does not end within them.
bool look_at_next_line(const MountTableStream& stream, LineMarks& marks, std::size_t& length) {
  if (!stream.in_memory || stream.text.size() - stream.taken < 64) return false;
  mark_parts(stream.text.data() + stream.taken, 0, 3, true, marks);
  if (marks.newlines == 0) return false;
  length = static_cast<std::size_t>(__builtin_ctzll(marks.newlines));
  return true;
}

// Takes the line of `length` bytes (and its newline) that the stream is at.
void take_line(MountTableStream& stream, std::size_t length) {
  stream.line_start = stream.taken;
  stream.taken += length + 1;
  ++stream.line_number;
}
#endif

bool take_short_line(MountTableStream& stream, TableLine& kind, MountEntryView& entry) {
#if defined(__SSE2__)
  LineMarks marks;
  std::size_t length = 0;
  if (!look_at_next_line(stream, marks, length)) return false;
  const char* begin = stream.text.data() + stream.taken;
  take_line(stream, length);
  kind = parse_short_line(begin, length, marks, static_cast<int>(length / 16) + 1, entry);
  return true;
#else
  (void)stream;
  (void)kind;
  (void)entry;
  return false;
#endif
}

}  // namespace

bool mount_table_take_plain_line(MountTableStream& stream, PlainLine& line) {
#if defined(__SSE2__)
  LineMarks marks;
  std::size_t length = 0;
  if (stream.stopped || stream.bad_lines > MAX_BAD_LINES ||
      !look_at_next_line(stream, marks, length))
    return false;
  const char* begin = stream.text.data() + stream.taken;
  const std::uint64_t in_line = first_bits(length);
  if (length == 0 || (marks.special & in_line) != 0 || begin[length - 1] == '\r' ||
      (marks.blanks & 1) != 0 || begin[0] == '#')
    return false;
  std::uint64_t filled = ~marks.blanks & in_line;
  std::uint64_t starts = filled & ~(filled << 1);
  std::uint64_t ends = filled & ~(filled >> 1);
  // Six columns, the last two "0 0" (as the writer writes every record of
  // a mount): anything else goes to the general reader.
  // (Counted by clearing the lowest bit: the processors this is built for
  // need not have an instruction for it.)
  int columns = 0;
  for (std::uint64_t left = starts; left != 0 && columns <= 6; left &= left - 1) ++columns;
  if (columns != 6) return false;
  auto take = [&]() {
    auto first = static_cast<std::size_t>(__builtin_ctzll(starts));
    auto last = static_cast<std::size_t>(__builtin_ctzll(ends));
    starts &= starts - 1;
    ends &= ends - 1;
    return std::string_view(begin + first, last + 1 - first);
  };
  std::string_view spec = take();
  std::string_view node = take();
  if (take() == "ignore") return false;
  take();
  auto numbers = static_cast<std::size_t>(__builtin_ctzll(starts));
  if (length - numbers != 3 || std::memcmp(begin + numbers, "0 0", 3) != 0) return false;
  line.start = stream.taken;
  line.length = length;
  line.spec = spec;
  line.node = node;
  take_line(stream, length);
  return true;
#else
  (void)stream;
  (void)line;
  return false;
#endif
}

bool mount_table_read_into(MountTableStream& stream, MountEntryView& entry) {
  while (!stream.stopped && stream.bad_lines <= MAX_BAD_LINES) {
    TableLine kind;
    if (take_short_line(stream, kind, entry)) {
      if (kind == TableLine::entry) return true;
      if (kind == TableLine::bad) report_bad_line(stream);
      continue;
    }
    std::string_view line;
    LineRead result = next_line(stream, line);
    if (result == LineRead::end) return false;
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
    // Lines of the stream's memory may be read past their end, to the end
    // of what it holds.
    const char* readable = line.data() + line.size();
    if (stream.in_memory) readable = stream.text.data() + stream.text.size();
    switch (parse_columns(line.data(), line.data() + line.size(), readable, entry)) {
      case TableLine::entry: return true;
      case TableLine::nothing: continue;
      case TableLine::bad: report_bad_line(stream); continue;
    }
  }
  return false;
}

bool mount_table_read_into(MountTableStream& stream, MountEntry& entry) {
  MountEntryView view;
  if (!mount_table_read_into(stream, view)) return false;
  assign_entry(TableLine::entry, view, entry);
  return true;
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

namespace {

// The first append of a batch seeks to the end: that writes out earlier
// appends still in the buffer (cut off with this one when it fails) and
// finds where the batch begins. Later appends follow at the end, where the
// last one left the stream. False after the roll-back of a failure.
bool position_for_append(MountTableStream& stream) {
  std::FILE* file = stream.file.get();
  if (stream.unflushed_from >= 0 && stream.appending) return true;
  if (std::fseek(file, 0, SEEK_END) != 0) {
    roll_back(stream);
    return false;
  }
  off_t end = ftello(file);
  if (stream.unflushed_from < 0) stream.unflushed_from = end;
  if (stream.ends_in_newline < 0) stream.ends_in_newline = file_ends_in_newline(file, end);
  stream.appending = true;
  return true;
}

}  // namespace

TableUpdate mount_table_append_text(MountTableStream& stream, std::string_view text) {
  std::FILE* file = stream.file.get();
  if (!position_for_append(stream)) return TableUpdate::not_written;
  bool written = (stream.ends_in_newline != 0 || std::fputc('\n', file) != EOF) &&
                 std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (!written) {
    roll_back(stream);
    return TableUpdate::not_written;
  }
  if (!text.empty()) stream.ends_in_newline = text.back() == '\n';
  return TableUpdate::done;
}

TableUpdate mount_table_append_pieces(MountTableStream& stream,
                                      const std::vector<std::string_view>& pieces) {
  std::FILE* file = stream.file.get();
  // Where the batch begins and how the file ends, as for any append; then
  // what stdio still holds goes out first, so the pieces follow it.
  if (!position_for_append(stream)) return TableUpdate::not_written;
  if (std::fflush(file) != 0) {
    roll_back(stream);
    return TableUpdate::not_written;
  }
  std::vector<struct iovec> left;
  if (stream.ends_in_newline == 0) left.push_back({const_cast<char*>("\n"), 1});
  for (std::string_view piece : pieces)
    if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
  std::size_t next = 0;
  while (next < left.size()) {
    std::size_t count = std::min<std::size_t>(left.size() - next, IOV_MAX);
    ssize_t written = ::writev(fileno(file), left.data() + next, static_cast<int>(count));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      roll_back(stream);
      return TableUpdate::not_written;
    }
    // Past the pieces written whole, into the one written in part.
    auto done = static_cast<std::size_t>(written);
    while (next < left.size() && done >= left[next].iov_len) done -= left[next++].iov_len;
    if (done > 0) {
      left[next].iov_base = static_cast<char*>(left[next].iov_base) + done;
      left[next].iov_len -= done;
    }
  }
  for (std::string_view piece : pieces)
    if (!piece.empty()) stream.ends_in_newline = piece.back() == '\n';
  // stdio's idea of the position is behind the file's now; the next append
  // seeks again.
  stream.appending = false;
  return TableUpdate::done;
}

std::string table_text(const std::vector<std::string_view>& lines) {
  std::size_t size = 0;
  for (std::string_view line : lines) size += line.size() + 1;
  std::string text;
  text.reserve(size);
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text.append(line);
  }
  return text;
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
