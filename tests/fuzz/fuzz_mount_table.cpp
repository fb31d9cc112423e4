// SPDX-License-Identifier: MIT
// Fuzzes the table reader: arbitrary bytes go through a real MountTableStream
// (fmemopen), and every entry that comes out must survive the writer.
//
// Checked besides the sanitizers: the readers of the file read whole or
// through a window take what the line reader takes; the reader stops after
// the fifth bad line, escaping round-trips every field, and an entry the
// line format can carry (no empty or NUL-holding field, no spec starting
// with "#", a line that fits the reader's buffer) reads back identically
// after mount_table_append.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tables/mount_table.h"

namespace {

using tarnwick::MountEntry;
using tarnwick::MountTableStream;

// Longest line, newline excluded, that the reader takes in one piece.
constexpr std::size_t MAX_LINE = 4094;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// How the reader takes the file: line by line from the stream, read whole
// into memory, or through a window of memory refilled as it goes.
enum class ReadMode { by_line, whole, window };

std::vector<MountEntry> read_all(char* bytes, std::size_t size, int* bad_lines,
                                 ReadMode mode = ReadMode::by_line) {
  MountTableStream stream;
  stream.name = "fuzz";
  stream.file.reset(fmemopen(bytes, size, "r"));
  std::vector<MountEntry> entries;
  if (!stream.file) return entries;
  if (mode == ReadMode::whole) tarnwick::mount_table_read_all(stream);
  if (mode == ReadMode::window) tarnwick::mount_table_read_ahead(stream);
  while (std::optional<MountEntry> entry = tarnwick::mount_table_read(stream))
    entries.push_back(*entry);
  // Once a stream has stopped it stays stopped.
  check(!tarnwick::mount_table_read(stream));
  if (bad_lines != nullptr) *bad_lines = stream.bad_lines;
  tarnwick::mount_table_close(stream);
  return entries;
}

// The file read whole and taken as the table image takes it.
std::vector<MountEntry> read_plain_first(char* bytes, std::size_t size, int* bad_lines) {
  MountTableStream stream;
  stream.name = "fuzz";
  stream.file.reset(fmemopen(bytes, size, "r"));
  std::vector<MountEntry> entries;
  if (!stream.file) return entries;
  tarnwick::mount_table_read_all(stream);
  for (;;) {
    tarnwick::PlainLine plain;
    if (tarnwick::mount_table_take_plain_line(stream, plain)) {
      check(plain.start + plain.length < stream.text.size());
      MountEntry entry;
      std::string_view line(stream.text.data() + plain.start, plain.length);
      check(tarnwick::parse_table_line(line, entry) == tarnwick::TableLine::entry);
      check(entry.spec == plain.spec && entry.node == plain.node && entry.type != "ignore");
      entries.push_back(entry);
      continue;
    }
    MountEntry entry;
    if (!tarnwick::mount_table_read_into(stream, entry)) break;
    if (entry.type != "ignore") entries.push_back(entry);
  }
  *bad_lines = stream.bad_lines;
  tarnwick::mount_table_close(stream);
  return entries;
}

bool carried_by_the_format(const MountEntry& entry) {
  std::size_t length = 0;
  for (const std::string* field : {&entry.spec, &entry.node, &entry.type, &entry.opts}) {
    if (field->empty() || field->find('\0') != std::string::npos) return false;
    length += tarnwick::escape_field(*field).size() + 1;
  }
  length += std::to_string(entry.freq).size() + 1 + std::to_string(entry.passno).size();
  return entry.spec.front() != '#' && entry.freq >= 0 && entry.passno >= 0 && length <= MAX_LINE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader reports every bad line on standard error. The sanitizers and
  // libFuzzer write to descriptor 2 through their own handles, so only the
  // reader's messages are muted (they are still formatted).
  if (std::FILE* quiet = std::fopen("/dev/null", "w")) stderr = quiet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // An exact-size copy, so a read past the input is a read past this buffer.
  std::vector<char> input(data, data + size);
  int bad_lines = 0;
  std::vector<MountEntry> entries = read_all(input.data(), input.size(), &bad_lines);
  check(bad_lines <= 5);
  // The readers of memory (whose short lines are parsed from one look at
  // their bytes) take the file exactly as the line reader does.
  for (ReadMode mode : {ReadMode::whole, ReadMode::window}) {
    int bad_in_memory = 0;
    check(read_all(input.data(), input.size(), &bad_in_memory, mode) == entries);
    check(bad_in_memory == bad_lines);
  }
  // So does the table image's way, plain records by the quick look and the
  // rest by the general reader, apart from the "ignore" entries it drops.
  {
    std::vector<MountEntry> wanted;
    for (const MountEntry& entry : entries)
      if (entry.type != "ignore") wanted.push_back(entry);
    int bad_by_image = 0;
    check(read_plain_first(input.data(), input.size(), &bad_by_image) == wanted);
    check(bad_by_image == bad_lines);
  }

  std::vector<MountEntry> writable;
  for (const MountEntry& entry : entries) {
    for (const std::string* field : {&entry.spec, &entry.node, &entry.type, &entry.opts}) {
      std::string escaped = tarnwick::escape_field(*field);
      check(escaped.find_first_of(" \t\n") == std::string::npos);
      check(tarnwick::unescape_field(escaped) == *field);
    }
    if (carried_by_the_format(entry)) writable.push_back(entry);
  }
  if (writable.empty()) return 0;

  char* written = nullptr;
  std::size_t written_size = 0;
  {
    MountTableStream out;
    out.name = "fuzz-out";
    out.file.reset(open_memstream(&written, &written_size));
    if (!out.file) return 0;
    for (const MountEntry& entry : writable) check(tarnwick::mount_table_append(out, entry) == tarnwick::TableUpdate::done);
    check(tarnwick::mount_table_flush(out) == tarnwick::TableUpdate::done);
    tarnwick::mount_table_close(out);
  }
  int bad_after = 0;
  std::vector<MountEntry> back = read_all(written, written_size, &bad_after);
  std::free(written);
  check(bad_after == 0);
  check(back == writable);
  return 0;
}
