// SPDX-License-Identifier: MIT
#include "tables/mount_chain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/canonical_path.h"
#include "support/handles.h"
#include "support/messages.h"
#include "support/text.h"
#include "tables/paths.h"

namespace tarnwick {

namespace {

template <typename Matches>
MountEntry* find_first(MountEntryChain& chain, Matches&& matches) {
  for (MountEntry& entry : chain.entries)
    if (matches(entry)) return &entry;
  return nullptr;
}

MountEntry* find_spec_with_prefix(MountTables& tables, std::string_view prefix,
                                  const std::string& value) {
  return find_first(fstab_chain(tables), [&](const MountEntry& entry) {
    return starts_with(entry.spec, prefix) && entry.spec.compare(prefix.size(), std::string::npos, value) == 0;
  });
}

// Whether /etc/mtab opens with `flags` (created 0644 under the command's
// umask where they say O_CREAT): `answer` is the cached fact, -1 until
// there is one. Only an open that succeeds, or a table that is not to be
// written (EACCES, EROFS; ELOOP: it became a symbolic link), answers for the
// rest of the run. Any other failure (no descriptor left, say) is no answer
// about the table: true, so that the change is tried and reports its own
// failure, and the next question opens again.
bool mtab_opens(int flags, int& answer) {
  if (answer < 0) {
    UniqueFd fd(open(MTAB_PATH, flags, 0644));
    if (!fd && errno != EACCES && errno != EROFS && errno != ELOOP) return true;
    answer = fd ? 1 : 0;
  }
  return answer == 1;
}

void examine_mtab(MtabFacts& mtab_facts) {
  if (mtab_facts.examined) return;
  struct stat info;
  if (lstat(MTAB_PATH, &info) != 0) {
    mtab_facts.missing = true;
  } else {
    mtab_facts.symlink = S_ISLNK(info.st_mode);
    mtab_facts.regular = S_ISREG(info.st_mode);
  }
  mtab_facts.examined = true;
}

}  // namespace

bool MountEntryChain::holds(const std::string& spec, const std::string& node) const {
  // A changed entry count marks the index as stale. Its keys are views of the entries' own node
  // strings, so a node must not be altered once indexed.
  if (indexed_ != entries.size()) {
    by_node_.clear();
    by_node_.reserve(entries.size());
    for (const MountEntry& entry : entries) by_node_.emplace(entry.node, &entry);
    indexed_ = entries.size();
  }
  auto [first, last] = by_node_.equal_range(node);
  for (auto it = first; it != last; ++it)
    if (it->second->spec == spec) return true;
  return false;
}

void MountEntryChain::remove(const MountEntry* entry) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (&*it != entry) continue;
    entries.erase(it);
    // The index holds the address; it is built anew on the next question.
    by_node_.clear();
    // A count no list reaches: otherwise a removal followed by one addition would restore the old
    // size, and holds would answer from the emptied index.
    indexed_ = static_cast<std::size_t>(-1);
    return;
  }
}

namespace {

// What take_entries does once the entries were taken: whether the whole
// file was read, `failed` after a read error (reported here); the stream
// closed.
bool finish_entries(MountTableStream& stream, const std::string& name, bool& failed) {
  bool complete = stream.file && mount_table_read_whole(stream);
  failed = stream.file && std::ferror(stream.file.get()) != 0;
  if (failed) error(_("warning: error reading %s: %s"), name.c_str(), system_error_text(errno));
  mount_table_close(stream);
  return complete;
}

// read_entries, with the file read whole (`whole`: the entries' lines stay
// where the stream's `text` holds them) or through a window; `take` is
// called directly, not through a std::function.
template <typename Take>
bool take_entries(MountTableStream& stream, const std::string& name, bool whole, Take&& take,
                  bool& failed) {
  // The file in large reads rather than a byte at a time, its entries as
  // views of it.
  if (whole)
    mount_table_read_all(stream);
  else
    mount_table_read_ahead(stream);
  MountEntryView entry;
  while (mount_table_read_into(stream, entry)) {
    if (entry.type == "ignore") continue;
    take(entry);
  }
  return finish_entries(stream, name, failed);
}

}  // namespace

bool read_entries(MountTableStream& stream, const std::string& name,
                  const std::function<void(const MountEntryView&)>& take, bool& failed) {
  return take_entries(stream, name, false, take, failed);
}

namespace {

// A short key of a column: lookups compare keys first and parse a line
// again only where one matches. The length and the last eight bytes (where
// the names of a table's many mounts differ), mixed: cheap, and a key
// that two names share costs only a parse (one line in 65 536, by chance).
std::uint16_t column_key(std::string_view column) {
  // Loads of a fixed width only: a copy of a few bytes into the word and a
  // read of the whole word stalls the processor on every line.
  std::uint64_t tail = 0;
  const char* data = column.data();
  const std::size_t size = column.size();
  if (size >= 8) {
    std::memcpy(&tail, data + size - 8, 8);
  } else if (size >= 4) {
    std::uint32_t head = 0;
    std::uint32_t end = 0;
    std::memcpy(&head, data, 4);
    std::memcpy(&end, data + size - 4, 4);
    tail = (static_cast<std::uint64_t>(end) << 32) | head;
  } else {
    for (std::size_t i = 0; i < size; ++i)
      tail = (tail << 8) | static_cast<unsigned char>(data[i]);
  }
  std::uint64_t mixed = (tail ^ column.size()) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::uint16_t>(mixed >> 48);
}

}  // namespace

bool TableImage::load(MountTableStream& stream, const std::string& name) {
  loaded_ = true;
  const std::size_t base = text_.size();
  const std::size_t first = lines_.size();
  mount_table_read_all(stream);
  // Room for about one entry in 32 bytes, made once: a vector grown by
  // doubling would touch twice the pages, each a fault.
  lines_.reserve(first + stream.text.size() / 32 + 16);
  // Most lines are records in their plainest form, found by a quick look;
  // the others (comments, escapes, bad lines, which are reported) by the
  // general reader.
  auto index = [&](std::size_t start, std::size_t length, std::string_view node,
                   std::string_view spec) {
    lines_.push_back({base + start, static_cast<std::uint32_t>(length), column_key(node),
                      column_key(spec)});
  };
  MountEntryView entry;
  for (;;) {
    PlainLine plain;
    if (mount_table_take_plain_line(stream, plain)) {
      index(plain.start, plain.length, plain.node, plain.spec);
      continue;
    }
    if (!mount_table_read_into(stream, entry)) break;
    if (entry.type == "ignore") continue;
    std::size_t length = stream.taken - stream.line_start;
    if (stream.text[stream.taken - 1] == '\n') --length;
    index(stream.line_start, length, entry.node, entry.spec);
  }
  bool failed = false;
  bool complete = finish_entries(stream, name, failed);
  if (failed) {
    lines_.resize(first);
    return complete;
  }
  if (base == 0)
    text_ = std::move(stream.text);
  else
    text_.append(stream.text);
  return complete;
}

bool TableImage::view(std::size_t index, MountEntryView& entry) const {
  const Line& line = lines_[index];
  return parse_table_line(text_, line.start, line.length, entry) == TableLine::entry;
}

MountEntry TableImage::entry(std::size_t index) const {
  MountEntryView found;
  view(index, found);
  return found.entry();
}

std::vector<MountEntry> TableImage::entries() const {
  std::vector<MountEntry> present;
  for (std::size_t index = 0; index < count(); ++index)
    if (this->present(index)) present.push_back(entry(index));
  return present;
}

std::optional<std::size_t> TableImage::last_mounted(const std::string& name) const {
  std::optional<std::size_t> by_spec;
  const std::uint16_t key = column_key(name);
  MountEntryView entry;
  for (std::size_t index = count(); index-- > 0;) {
    const Line& line = lines_[index];
    if (!present(index) || (line.node_key != key && line.spec_key != key)) continue;
    if (!view(index, entry)) continue;
    if (entry.node == name) return index;
    if (!by_spec && entry.spec == name) by_spec = index;
  }
  return by_spec;
}

std::optional<std::size_t> TableImage::first_mounted(const std::string& name) const {
  const std::uint16_t key = column_key(name);
  MountEntryView entry;
  for (std::size_t index = 0; index < count(); ++index) {
    const Line& line = lines_[index];
    if (!present(index) || (line.node_key != key && line.spec_key != key)) continue;
    if (!view(index, entry)) continue;
    if (entry.node == name || entry.spec == name) return index;
  }
  return std::nullopt;
}

void TableImage::add(const MountEntry& entry) {
  std::optional<std::string> line = format_table_line(entry);
  if (!line) return;
  // Keys of the columns as the line reads back (the format writes "none"
  // for an empty spec, say).
  MountEntryView written;
  parse_table_line(std::string_view(*line).substr(0, line->size() - 1), written);
  lines_.push_back({text_.size(), static_cast<std::uint32_t>(line->size() - 1),
                    column_key(written.node), column_key(written.spec)});
  text_.append(*line);
  loaded_ = true;
}

bool load_chain(MountTableStream& stream, const std::string& name, MountEntryChain& chain) {
  std::list<MountEntry> loaded;
  bool failed = false;
  bool complete = read_entries(
      stream, name, [&](const MountEntryView& entry) { loaded.push_back(entry.entry()); }, failed);
  if (!failed) chain.entries.splice(chain.entries.end(), loaded);
  return complete;
}

MountTableStream open_mounted_table(int verbose) {
  MountTableStream mtab = mount_table_open(MTAB_PATH, "r");
  if (mtab.file) return mtab;
  int mtab_errno = errno;
  MountTableStream proc = mount_table_open(PROC_MOUNTS_PATH, "r");
  if (!proc.file) {
    error(_("warning: can't open %s: %s"), MTAB_PATH, system_error_text(mtab_errno));
    return proc;
  }
  if (verbose)
    std::printf(_("mount: could not open %s - using %s instead\n"), MTAB_PATH, PROC_MOUNTS_PATH);
  return proc;
}

namespace {

// Loads the table file `path` into `chain`: false, with errno, when it
// cannot be opened.
bool load_chain_file(const char* path, MountEntryChain& chain) {
  MountTableStream stream = mount_table_open(path, "r");
  if (!stream.file) return false;
  load_chain(stream, path, chain);
  return true;
}

}  // namespace

namespace {

// The table of mounted file systems as read once for the run: every
// lookup and the chain come from it, so what the reader says of the table
// is said once.
TableImage& mtab_image(MountTables& tables, int verbose) {
  TableImage& image = tables.mtab_image;
  if (image.loaded()) return image;
  MountTableStream stream = open_mounted_table(verbose);
  if (stream.file)
    image.load(stream, stream.name);
  else
    image.loaded_empty();
  return image;
}

}  // namespace

MountEntryChain& mtab_chain(MountTables& tables, int verbose) {
  MountEntryChain& table = tables.mtab;
  if (table.loaded) return table;
  table.loaded = true;
  for (MountEntry& entry : mtab_image(tables, verbose).entries())
    table.entries.push_back(std::move(entry));
  return table;
}

MountEntryChain& fstab_chain(MountTables& tables) {
  MountEntryChain& table = tables.fstab;
  if (table.loaded) return table;
  table.loaded = true;
  if (!load_chain_file(tables.fstab_path.c_str(), table))
    error(_("warning: can't open %s: %s"), tables.fstab_path.c_str(), system_error_text(errno));
  return table;
}

std::optional<MountEntry> mtab_find_mounted(MountTables& tables, const std::string& name,
                                            int verbose) {
  TableImage& image = mtab_image(tables, verbose);
  if (std::optional<std::size_t> found = image.first_mounted(name)) return image.entry(*found);
  return std::nullopt;
}

TableImage& unmount_image(MountTables& tables) {
  TableImage& table = tables.unmount;
  if (table.loaded()) return table;
  if (!mtab_is_symlink(tables)) {
    MountTableStream mtab = mount_table_open(MTAB_PATH, "r");
    if (mtab.file) {
      table.load(mtab, MTAB_PATH);
      return table;
    }
  }
  MountTableStream proc = mount_table_open(PROC_SELF_MOUNTS_PATH, "r");
  if (proc.file) {
    table.load(proc, PROC_SELF_MOUNTS_PATH);
    return table;
  }
  error(_("warning: can't open %s: %s"), PROC_SELF_MOUNTS_PATH, system_error_text(errno));
  table.loaded_empty();
  return table;
}

MountEntry* getfsfile(MountTables& tables, const std::string& name) {
  return find_first(fstab_chain(tables), [&](const MountEntry& entry) { return entry.node == name; });
}

MountEntry* getfsspec(MountTables& tables, const std::string& name) {
  return find_first(fstab_chain(tables), [&](const MountEntry& entry) { return entry.spec == name; });
}

const MountEntry* fstab_find_entry(MountTables& tables, const std::string& spec,
                                   const std::string& node) {
  auto same = [](const std::string& written, const std::string& name) {
    return written == name || canonical_path(written) == name;
  };
  return find_first(fstab_chain(tables), [&](const MountEntry& entry) {
    return same(entry.node, node) && same(entry.spec, spec);
  });
}

MountEntry* fstab_find_uuid(MountTables& tables, const std::string& uuid) {
  return find_spec_with_prefix(tables, "UUID=", uuid);
}

MountEntry* fstab_find_label(MountTables& tables, const std::string& label) {
  return find_spec_with_prefix(tables, "LABEL=", label);
}

bool mtab_missing(MountTables& tables) {
  examine_mtab(tables.mtab_facts);
  return tables.mtab_facts.missing;
}

bool mtab_is_symlink(MountTables& tables) {
  examine_mtab(tables.mtab_facts);
  return tables.mtab_facts.symlink;
}

bool mtab_writable(MountTables& tables) {
  if (mtab_is_symlink(tables)) return false;
  return mtab_opens(O_RDWR | O_CREAT, tables.mtab_facts.writable);
}

bool mtab_regular_and_writable(MountTables& tables) {
  examine_mtab(tables.mtab_facts);
  if (!tables.mtab_facts.regular) return false;
  return mtab_opens(O_RDWR | O_NOFOLLOW | O_CLOEXEC, tables.mtab_facts.regular_writable);
}

}  // namespace tarnwick
