// SPDX-License-Identifier: MIT
#include "tables/mount_chain.h"

#include <fcntl.h>
#include <sys/stat.h>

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

// After the reader gave up: whether it had nonetheless reached the end of
// the file (a stop on its very last line loses nothing).
bool read_to_end(std::FILE* file) {
  if (std::ferror(file) != 0) return false;
  if (std::feof(file) != 0) return true;
  int saved = errno;
  bool at_end = std::getc(file) == EOF && std::ferror(file) == 0;
  if (at_end) errno = saved;
  return at_end;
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
    indexed_ = static_cast<std::size_t>(-1);
    return;
  }
}

bool load_chain(MountTableStream& stream, const std::string& name, MountEntryChain& chain) {
  std::list<MountEntry> loaded;
  while (std::optional<MountEntry> entry = mount_table_read(stream)) {
    if (entry->type == "ignore") continue;
    loaded.push_back(std::move(*entry));
  }
  bool complete = stream.file && read_to_end(stream.file.get());
  if (stream.file && std::ferror(stream.file.get()) != 0) {
    error(_("warning: error reading %s: %s"), name.c_str(), system_error_text(errno));
    loaded.clear();
  }
  chain.entries.splice(chain.entries.end(), loaded);
  mount_table_close(stream);
  return complete;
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

MountEntryChain& mtab_chain(MountTables& tables, int verbose) {
  MountEntryChain& table = tables.mtab;
  if (table.loaded) return table;
  table.loaded = true;
  if (load_chain_file(MTAB_PATH, table)) return table;
  int mtab_errno = errno;
  MountTableStream proc = mount_table_open(PROC_MOUNTS_PATH, "r");
  if (!proc.file) {
    error(_("warning: can't open %s: %s"), MTAB_PATH, system_error_text(mtab_errno));
    return table;
  }
  if (verbose)
    std::printf(_("mount: could not open %s - using %s instead\n"), MTAB_PATH, PROC_MOUNTS_PATH);
  load_chain(proc, PROC_MOUNTS_PATH, table);
  return table;
}

MountEntryChain& fstab_chain(MountTables& tables) {
  MountEntryChain& table = tables.fstab;
  if (table.loaded) return table;
  table.loaded = true;
  if (!load_chain_file(FSTAB_PATH, table))
    error(_("warning: can't open %s: %s"), FSTAB_PATH, system_error_text(errno));
  return table;
}

MountEntry* mtab_find_mounted(MountTables& tables, const std::string& name, int verbose) {
  return find_first(mtab_chain(tables, verbose), [&](const MountEntry& entry) {
    return entry.node == name || entry.spec == name;
  });
}

const MountEntry* last_mounted_entry(const MountEntryChain& chain, const std::string& name) {
  const MountEntry* by_spec = nullptr;
  for (auto it = chain.entries.rbegin(); it != chain.entries.rend(); ++it) {
    if (it->node == name) return &*it;
    if (by_spec == nullptr && it->spec == name) by_spec = &*it;
  }
  return by_spec;
}

MountEntryChain& unmount_chain(MountTables& tables) {
  MountEntryChain& table = tables.unmount;
  if (table.loaded) return table;
  table.loaded = true;
  if (!mtab_is_symlink(tables) && load_chain_file(MTAB_PATH, table)) return table;
  if (!load_chain_file(PROC_SELF_MOUNTS_PATH, table))
    error(_("warning: can't open %s: %s"), PROC_SELF_MOUNTS_PATH, system_error_text(errno));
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
