// SPDX-License-Identifier: MIT
#include "tables/side_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "support/handles.h"
#include "support/messages.h"
#include "support/signal_mask.h"
#include "support/text.h"
#include "tables/mount_table.h"

namespace tarnwick {

namespace {

// The keys of the fields this version writes, in the order it writes them.
constexpr std::string_view KNOWN_KEYS[] = {"id",  "old_id", "source", "node",  "user",
                                           "x",   "loop",   "backing", "helper"};

// The reader uses this to choose between the members of SideRecord and its `other` list, and the
// writer uses it to keep a known key from being written a second time out of `other`.
bool is_known_key(std::string_view key) {
  return std::find(std::begin(KNOWN_KEYS), std::end(KNOWN_KEYS), key) != std::end(KNOWN_KEYS);
}

// Plain range tests, so the locale has no say. Space, '=' and the backslash are outside the set,
// which is why add_field can write a key unescaped.
bool is_key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// `value` is left untouched when the text does not read.
bool parse_decimal(std::string_view text, std::uint64_t& value) {
  std::optional<std::uint64_t> number = parse_decimal_number(text);
  if (number) value = *number;
  return number.has_value();
}

// `wide` is set only when parse_decimal succeeds, and the `||` stops before reading it otherwise.
// A number above 4294967295 is refused, not cut down to its low 32 bits.
bool parse_u32(std::string_view text, std::uint32_t& value) {
  std::uint64_t wide;
  if (!parse_decimal(text, wide) || wide > UINT32_MAX) return false;
  value = static_cast<std::uint32_t>(wide);
  return true;
}

// "MAJOR:MINOR:INODE".
std::optional<BackingIdentity> parse_backing(std::string_view text) {
  // For "8:1:1234" the colons are found at 1 and 3, which gives major "8", minor "1" and inode
  // "1234". The inode is whatever follows the second colon.
  std::size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  BackingIdentity backing;
  if (!parse_u32(text.substr(0, first), backing.major) ||
      !parse_u32(text.substr(first + 1, second - first - 1), backing.minor) ||
      !parse_decimal(text.substr(second + 1), backing.inode))
    return std::nullopt;
  return backing;
}

std::string format_backing(const BackingIdentity& backing) {
  return std::to_string(backing.major) + ":" + std::to_string(backing.minor) + ":" +
         std::to_string(backing.inode);
}

// The value is escaped and so holds no space or newline, which lets parse_side_line split at
// spaces and parse_side_table at newlines. A '=' in a value stays as it is, because the reader
// cuts at the first one only.
void add_field(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  line += escape_side_value(value);
}

// Which fields of a line were met, so that none counts twice.
struct FieldsSeen {
  std::vector<std::string> keys;
  // Remembers `key` as a side effect. "id" and "old_id" are different keys here, so a line with
  // both passes this test and is refused by `has_id` in take_known_field.
  bool first_time(std::string_view key) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
    keys.emplace_back(key);
    return true;
  }
};

// Takes one known field into `record`: false when its value does not read.
bool take_known_field(std::string_view key, std::string value, SideRecord& record, bool& has_id) {
  if (key == "id" || key == "old_id") {
    if (has_id || !parse_decimal(value, record.id.value)) return false;
    record.id.unique = key == "id";
    has_id = true;
  } else if (key == "source") {
    record.source = std::move(value);
  } else if (key == "node") {
    record.node = std::move(value);
  } else if (key == "user") {
    record.user = std::move(value);
  } else if (key == "x") {
    record.x_options = std::move(value);
  } else if (key == "loop") {
    record.loop = std::move(value);
  } else if (key == "backing") {
    record.backing = parse_backing(value);
    if (!record.backing) return false;
  } else if (key == "helper") {
    record.helper = std::move(value);
  }
  return true;
}

// The whole file at SIDE_TABLE_PATH: true with its text (empty when it is
// missing); false with errno when it cannot be read. Never follows a link.
bool read_side_file(std::string& text) {
  text.clear();
  UniqueFd fd(open(SIDE_TABLE_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // A missing file counts as an empty table, so the first rewrite can start from nothing. A
  // symbolic link in the last place makes open fail with ELOOP and is reported as unreadable.
  if (!fd) return errno == ENOENT;
  char buffer[16384];
  for (;;) {
    ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // `text` may already hold the first part of the file here, so callers must not use it after
      // false.
      return false;
    }
    if (got == 0) return true;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Writes all of `text` to `fd`: false with errno when it did not all go.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text; what it took is cut off the front and the loop goes on
    // with the rest.
    ssize_t wrote = write(fd, text.data(), text.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of zero bytes sets no errno, so one is supplied for the caller's report; trying
    // again could loop for ever.
    if (wrote == 0) {
      errno = ENOSPC;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Writes `records` to the temporary file and renames it over the table.
// False after a report; the old table is then as it was and no temporary
// file is left holding the last free space.
bool replace_side_file(const std::vector<SideRecord>& records) {
  // The caller must hold the table's lock, since every writer uses the same temporary name. The
  // whole text is built before the disk is touched, and a record that format_side_line refuses is
  // left out of it.
  std::string text;
  for (const SideRecord& record : records)
    if (std::optional<std::string> line = format_side_line(record)) text += *line;
  // A write past the file-size limit fails with EFBIG instead of ending the
  // program part-way.
  FileSizeSignalIgnored file_size_signal(true);
  // O_TRUNC empties a temporary file left by an earlier run that was cut short.
  UniqueFd fd(open(SIDE_TABLE_TEMP_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   0644));
  if (!fd) {
    error(_("error writing %s: %s"), SIDE_TABLE_TEMP_PATH, system_error_text(errno));
    return false;
  }
  // A set-user-ID run creates the file with the caller's group.
  bool written = fchown(fd.get(), 0, 0) == 0 && fchmod(fd.get(), 0644) == 0 &&
                 write_all(fd.get(), text) && fsync(fd.get()) == 0;
  // Saved at once, because the close and unlink below may change errno.
  int reason = errno;
  // The descriptor is released before it is closed, so that `fd` does not close it a second time.
  // If `written` is false, close is not reached and `reason` keeps the earlier error; otherwise
  // the failure was close's own and errno is read afresh.
  if (!written || close(fd.release()) != 0) {
    if (written) reason = errno;
    unlink(SIDE_TABLE_TEMP_PATH);
    error(_("error writing %s: %s"), SIDE_TABLE_TEMP_PATH, system_error_text(reason));
    return false;
  }
  // rename swaps the name in one step, so a reader that takes no lock opens either the whole old
  // table or the whole new one. The fsync above comes first so that the name never passes to data
  // not yet flushed.
  if (rename(SIDE_TABLE_TEMP_PATH, SIDE_TABLE_PATH) != 0) {
    reason = errno;
    unlink(SIDE_TABLE_TEMP_PATH);
    std::fprintf(stderr, _("can't rename %s to %s: %s\n"), SIDE_TABLE_TEMP_PATH, SIDE_TABLE_PATH,
                 system_error_text(reason));
    return false;
  }
  return true;
}

}  // namespace

std::string escape_side_value(std::string_view value) {
  // The byte is compared as unsigned char; as a signed char, bytes from 0x80 up would be negative
  // and fall under the first test instead of the second.
  return octal_escape(value, [](unsigned char c) { return c <= ' ' || c >= 0x7f || c == '\\'; });
}

std::optional<std::string> unescape_side_value(std::string_view text) {
  std::string value;
  value.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') {
      value += text[at];
      continue;
    }
    // An escape takes four characters, the backslash included, so this keeps the three reads below
    // inside the text.
    if (text.size() - at < 4) return std::nullopt;
    char high = text[at + 1], middle = text[at + 2], low = text[at + 3];
    // The first digit stops at 3 so that the result fits a byte: "\377" is 3*64 + 7*8 + 7 = 255,
    // and "\040" is 4*8 = 32, a space. Only the backslash is checked: other bytes that the writer
    // would have escaped are taken as they stand.
    if (high < '0' || high > '3' || middle < '0' || middle > '7' || low < '0' || low > '7')
      return std::nullopt;
    value += static_cast<char>((high - '0') * 64 + (middle - '0') * 8 + (low - '0'));
    at += 3;
  }
  return value;
}

std::optional<std::string> format_side_line(const SideRecord& record) {
  // A reusable ID can be given to a later mount, so such a record is of use only with its source;
  // parse_side_line refuses the line without it.
  if (record.node.empty() || (!record.id.unique && record.source.empty())) return std::nullopt;
  std::string line;
  add_field(line, record.id.unique ? "id" : "old_id", std::to_string(record.id.value));
  if (!record.id.unique) add_field(line, "source", record.source);
  add_field(line, "node", record.node);
  // Here and below an empty value is left out like an absent one, because the reader drops a whole
  // line for one empty value.
  if (record.user && !record.user->empty()) add_field(line, "user", *record.user);
  if (!record.x_options.empty()) add_field(line, "x", record.x_options);
  if (record.loop && !record.loop->empty()) add_field(line, "loop", *record.loop);
  if (record.backing) add_field(line, "backing", format_backing(*record.backing));
  if (record.helper && !record.helper->empty()) add_field(line, "helper", *record.helper);
  for (const auto& [key, value] : record.other) {
    // The same rules as the reader's: a known key or an ill-formed one from `other` would make
    // parse_side_line reject the whole line, and with it the fields that were good.
    bool well_formed = !key.empty() && !value.empty() && !is_known_key(key) &&
                       std::all_of(key.begin(), key.end(), is_key_character);
    if (well_formed) add_field(line, key, value);
  }
  // Measured before the newline is added, as the reader measures it.
  if (line.size() > MAX_SIDE_LINE) return std::nullopt;
  line += '\n';
  return line;
}

std::optional<SideRecord> parse_side_line(std::string_view line) {
  if (line.empty() || line.size() > MAX_SIDE_LINE) return std::nullopt;
  SideRecord record;
  FieldsSeen seen;
  bool has_id = false;
  while (true) {
    // With "id=7 node=/mnt" the first space is at 4, so the field is "id=7" and "node=/mnt"
    // remains. On the last field `end` is npos and substr takes all that is left. A doubled or
    // trailing space yields an empty field, which has no '=' and makes the line bad.
    std::size_t end = line.find(' ');
    std::string_view field = line.substr(0, end);
    std::size_t equals = field.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == field.size())
      return std::nullopt;
    std::string_view key = field.substr(0, equals);
    if (!std::all_of(key.begin(), key.end(), is_key_character) || !seen.first_time(key))
      return std::nullopt;
    // Unescaping comes after the split, so a "\040" in a value becomes a space without ending the
    // field.
    std::optional<std::string> value = unescape_side_value(field.substr(equals + 1));
    if (!value || value->empty()) return std::nullopt;
    if (is_known_key(key)) {
      if (!take_known_field(key, std::move(*value), record, has_id)) return std::nullopt;
    } else {
      record.other.emplace_back(std::string(key), std::move(*value));
    }
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  if (!has_id || record.node.empty()) return std::nullopt;
  // Refuses both wrong pairings in one test: a unique ID with a source (true != false) and a
  // reusable ID without one (false != true).
  if (record.id.unique != record.source.empty()) return std::nullopt;
  return record;
}

std::vector<SideRecord> parse_side_table(std::string_view text) {
  std::vector<SideRecord> records;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // A last line without its newline was not written by us: every line
    // goes in whole, through the rename.
    if (end == std::string_view::npos) break;
    if (std::optional<SideRecord> record = parse_side_line(text.substr(0, end)))
      records.push_back(std::move(*record));
    text.remove_prefix(end + 1);
  }
  return records;
}

// The ID of `record` is kept, so both arguments must stand for the same mount, as put makes sure.
// An absent or empty field in `addition` means "not known", not "clear it": a line with loop=
// merged with an addition that sets only the helper ends up with both.
SideRecord merge_side_records(SideRecord record, const SideRecord& addition) {
  record.node = addition.node;
  if (!addition.id.unique) record.source = addition.source;
  if (addition.user) record.user = addition.user;
  if (!addition.x_options.empty()) record.x_options = addition.x_options;
  if (addition.loop) record.loop = addition.loop;
  if (addition.backing) record.backing = addition.backing;
  if (addition.helper) record.helper = addition.helper;
  for (const auto& field : addition.other) {
    // A key already present is overwritten in its place, which keeps the order and avoids a double
    // key that would make the line unreadable.
    auto same = std::find_if(record.other.begin(), record.other.end(),
                             [&](const auto& kept) { return kept.first == field.first; });
    if (same != record.other.end())
      same->second = field.second;
    else
      record.other.push_back(field);
  }
  return record;
}

std::string with_side_items(std::string options, const SideRecord& line) {
  // Options "rw" with x-items "x-a" and user "bob" give "rw,x-a,user=bob"; with empty options
  // there is no leading comma.
  auto add = [&](std::string_view item) {
    if (!options.empty()) options += ',';
    options += item;
  };
  if (!line.x_options.empty()) add(line.x_options);
  if (line.user) add("user=" + *line.user);
  return options;
}

std::vector<const SideRecord*> lines_of_entries(const std::vector<std::string_view>& nodes,
                                                const std::vector<SideRecord>& records,
                                                MountsNow& now) {
  // The result has one slot for each node, and its pointers go into `records`, so they hold only
  // while that vector is unchanged.
  std::vector<const SideRecord*> lines(nodes.size(), nullptr);
  if (records.empty()) return lines;
  const std::vector<MountInfo>& info = now.lines();
  // Equal length alone is not enough: a mount made or removed between the two reads could shift
  // the places, so each mount point is compared too.
  bool lined_up = info.size() == nodes.size();
  for (std::size_t at = 0; lined_up && at < nodes.size(); ++at)
    lined_up = info[at].point == nodes[at];
  for (const SideRecord& record : records) {
    std::optional<std::uint64_t> reusable = now.reusable_id(record.id, record.node, record.source);
    if (!reusable) continue;
    std::optional<std::size_t> place;
    if (lined_up) {
      for (std::size_t at = 0; at < info.size(); ++at)
        if (info[at].mount_id == *reusable) place = at;
    } else {
      // No break, so the last match wins: for nodes "/", "/mnt", "/mnt" a record on "/mnt" goes to
      // place 2, the mount that covers the earlier one.
      for (std::size_t at = 0; at < nodes.size(); ++at)
        if (nodes[at] == record.node) place = at;
    }
    if (place) lines[*place] = &record;
  }
  return lines;
}

bool side_directory_usable(bool create, bool& said) {
  struct stat info;
  // lstat, not stat, so that a symbolic link is seen as a link and fails the directory test below.
  if (lstat(SIDE_TABLE_DIRECTORY, &info) != 0) {
    if (errno != ENOENT || !create) return false;
    // Made as root's whoever runs the command: a set-user-ID run would
    // give it the caller's group, and the umask could narrow its mode.
    if (mkdir(SIDE_TABLE_DIRECTORY, 0700) != 0 && errno != EEXIST) {
      if (!std::exchange(said, true))
        error(_("cannot create %s: %s"), SIDE_TABLE_DIRECTORY, system_error_text(errno));
      return false;
    }
    UniqueFd made(open(SIDE_TABLE_DIRECTORY, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made) {
      struct stat now;
      // Working through the descriptor means the changes land on the directory that was opened,
      // whatever happens to its name. A directory that is already as wanted is left alone.
      if (fstat(made.get(), &now) == 0 && now.st_uid == geteuid() && geteuid() == 0 &&
          (now.st_gid != 0 || (now.st_mode & 07777) != 0755)) {
        [[maybe_unused]] int changed = fchown(made.get(), 0, 0);
        changed = fchmod(made.get(), 0755);
      }
    }
    // The first lstat failed and filled in nothing, so `info` has to be read again before the
    // checks below.
    if (lstat(SIDE_TABLE_DIRECTORY, &info) != 0) return false;
  }
  // Whoever can write to the directory can replace the table, its lock and the temporary file,
  // whatever the modes of those files.
  if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (!std::exchange(said, true))
      error(_("%s is not a directory of root's that only root may write - not used"),
            SIDE_TABLE_DIRECTORY);
    return false;
  }
  return true;
}

const std::vector<SideRecord>& SideTable::records() {
  if (loaded_) return records_;
  // Set before anything can fail, so a refused directory or an unreadable file is tried once and
  // then counts as empty until a rewrite succeeds.
  loaded_ = true;
  if (!side_directory_usable(false, refusal_said_)) return records_;
  std::string text;
  if (read_side_file(text)) records_ = parse_side_table(text);
  return records_;
}

// The pointer goes into `records_`, and a successful put or remove replaces that vector; copy what
// is needed before calling either.
const SideRecord* SideTable::find(const MountId& id) {
  for (const SideRecord& record : records())
    if (record.id == id) return &record;
  return nullptr;
}

std::optional<SideRecord> SideTable::identify(int directory, const char* path,
                                              const std::string& node) {
  std::optional<MountId> id = mount_id_at(directory, path, true);
  if (!id) return std::nullopt;
  SideRecord record;
  record.id = *id;
  record.node = node;
  // A reusable ID needs the source beside it, taken from the mountinfo line with the same ID. If
  // no line gives one, the record is given up, since format_side_line could not write it.
  if (!id->unique) {
    MountsNow now;
    for (const MountInfo& line : now.lines())
      if (line.mount_id == id->value) record.source = line.source;
    if (record.source.empty()) return std::nullopt;
  }
  return record;
}

template <typename Change>
TableUpdate SideTable::rewrite(int verbose, Change&& change) {
  // A rewrite half done is never left by a handler's exit.
  SignalsBlocked blocked;
  if (!side_directory_usable(true, refusal_said_)) return TableUpdate::not_written;
  // Declared after `blocked` and so destroyed before it: signals stay blocked until the lock is
  // let go. The lock files lie in the side directory, which is why that is checked or made first.
  TableLockGuard lock(SIDE_TABLE_LOCK_FILES, verbose);
  if (!lock) return TableUpdate::lock_failed;
  std::string text;
  // Read again under the lock instead of using `records_`, which may predate another process's
  // change that this rewrite would then undo.
  if (!read_side_file(text)) {
    error(_("cannot read %s: %s"), SIDE_TABLE_PATH, system_error_text(errno));
    return TableUpdate::not_written;
  }
  std::vector<SideRecord> records = parse_side_table(text);
  MountsNow now;
  // Dead lines go before `change` runs, so put cannot merge into the line of a mount that is gone,
  // and the record it adds is not itself tested.
  std::erase_if(records, [&](const SideRecord& record) {
    return !now.exists(record.id, record.node, record.source);
  });
  change(records);
  if (!replace_side_file(records)) return TableUpdate::not_written;
  // The copy in memory changes only after the file has, so after a failure it still shows what was
  // last read or written.
  records_ = std::move(records);
  loaded_ = true;
  return TableUpdate::done;
}

TableUpdate SideTable::put(const SideRecord& record, bool merge, int verbose) {
  return rewrite(verbose, [&](std::vector<SideRecord>& records) {
    // A matching line is changed where it stands and the search ends there; only a mount without a
    // line gets a new one at the end. Without `merge`, fields of the old line that `record` lacks
    // are lost.
    for (SideRecord& kept : records) {
      if (kept.id != record.id) continue;
      kept = merge ? merge_side_records(std::move(kept), record) : record;
      return;
    }
    records.push_back(record);
  });
}

TableUpdate SideTable::remove(const MountId& id, int verbose) {
  // An ID that is not in the table is no error: the file is still rewritten, without its dead
  // lines, and the result is `done`.
  return rewrite(verbose, [&](std::vector<SideRecord>& records) {
    std::erase_if(records, [&](const SideRecord& record) { return record.id == id; });
  });
}

}  // namespace tarnwick
