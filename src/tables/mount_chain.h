// SPDX-License-Identifier: MIT
// The mount tables in memory: /etc/fstab and the table of mounted file
// systems (/etc/mtab, or /proc/mounts when /etc/mtab cannot be opened), each
// loaded once by a run on its first use and kept while the run lasts.
// Lookups compare bytes exactly and return the first match in file order.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/prefaulted_memory.h"
#include "support/text_buffer.h"
#include "tables/mount_table.h"
#include "tables/paths.h"
#include "tables/side_table.h"

namespace tarnwick {

// Entries in file order. std::list keeps element addresses stable, so the
// pointers the lookups return stay valid while entries are appended.
// `loaded` is false until the table was read; a table that could not be
// opened or read is loaded and empty.
struct MountEntryChain {
  std::list<MountEntry> entries;
  bool loaded = false;

  // True when an entry has exactly this spec and this node. Answered from
  // an index by node, built on the first question (and again once entries
  // were added), so that mount-all asks it for every fstab entry at the
  // cost of one lookup each.
  bool holds(const std::string& spec, const std::string& node) const;

  // Takes `entry`, one of this chain's, out of it: its line was removed from
  // the table.
  void remove(const MountEntry* entry);

 private:
  mutable std::unordered_multimap<std::string_view, const MountEntry*> by_node_;
  mutable std::size_t indexed_ = 0;
};

// A table of mounted file systems read whole, once per run, and where its
// entries are: the lines holding entries other than "ignore" ones, found in
// one pass that says what load_chain says of the table. An entry is parsed
// again from its line only when it is looked at, so a run that looks for
// one record in a table of thousands makes no copy of the others.
class TableImage {
 public:
  // Reads `stream` (closing it), as load_chain reads it; on a read error
  // the image is empty. Returns as load_chain does.
  bool load(MountTableStream& stream, const std::string& name);
  bool loaded() const { return loaded_; }
  // Read and found empty: the table could not be opened.
  void loaded_empty() {
    *this = TableImage();
    loaded_ = true;
  }

  // Entries are numbered in file order; a removed one keeps its number.
  std::size_t count() const { return lines_.size(); }
  bool present(std::size_t index) const { return lines_[index].length > 0; }
  // The entry `index` holds (present).
  MountEntry entry(std::size_t index) const;
  bool view(std::size_t index, MountEntryView& entry) const;
  // The present entries in file order (for tests and a chain).
  std::vector<MountEntry> entries() const;

  // The last present entry whose node equals `name`, else the last whose
  // spec does (so that a device names its mount): the last, because a later
  // mount on the same node hides the earlier ones. The first present one
  // whose node or spec does.
  std::optional<std::size_t> last_mounted(const std::string& name) const;
  std::optional<std::size_t> first_mounted(const std::string& name) const;

  // Adds `entry` as the line the writer writes for it (a table played by a
  // test); takes an entry out (its line was removed from the table).
  void add(const MountEntry& entry);
  void remove(std::size_t index) { lines_[index].length = 0; }

 private:
  // Sixteen bytes: a table of ten thousand lines fills 40 fresh pages with
  // them, each a fault.
  struct Line {
    std::size_t start;
    std::uint32_t length;  // without the newline; 0 once removed
    // Short keys of the node and the spec, compared before the line is
    // parsed again.
    std::uint16_t node_key;
    std::uint16_t spec_key;
  };
  TextBuffer text_;
  std::vector<Line, PrefaultedAllocator<Line>> lines_;
  bool loaded_ = false;
};

// Appends every entry of `stream` to `chain` (entries of type "ignore" are
// dropped) and closes the stream. On a read error reports "warning: error
// reading %s: %s" and leaves the chain empty. Returns true when the whole
// file was read; false after a read error, an over-long line or the fifth
// bad line (the rest of the file is then not in the chain).
bool load_chain(MountTableStream& stream, const std::string& name, MountEntryChain& chain);

// What load_chain reads, handed to `take` entry by entry (as views valid for
// the call: `take` copies what it keeps) instead of being kept; `failed` after a read
// error, reported as load_chain reports it, when what was taken is not to
// be used. Closes the stream; returns as load_chain does.
bool read_entries(MountTableStream& stream, const std::string& name,
                  const std::function<void(const MountEntryView&)>& take, bool& failed);

// The table of mounted file systems opened for reading as mtab_chain opens
// it: /etc/mtab, else /proc/mounts (said with `verbose`); neither: "warning:
// can't open %s: %s" and a stream without a file.
MountTableStream open_mounted_table(int verbose);

// What a run found out about /etc/mtab with lstat and its open tests, each
// asked once.
struct MtabFacts {
  bool examined = false;
  bool missing = false;
  bool symlink = false;
  bool regular = false;
  int writable = -1;          // not yet tested
  int regular_writable = -1;  // not yet tested
};

// The tables one run reads and the facts about /etc/mtab, each loaded or
// examined on first use and kept while the run lasts: nothing of them is
// read at start-up, for the many runs that never look at a table. Each run
// (mount's, umount's) owns one and hands it down as it does its settings,
// so that a second run in the same process starts afresh. The chains'
// entries stay where they are while the run lasts. The table of mounted
// file systems is read once, into `mtab_image`: its lookups and its chain
// come from there.
struct MountTables {
  MountEntryChain mtab;
  MountEntryChain fstab;
  TableImage mtab_image;
  TableImage unmount;
  MtabFacts mtab_facts;
  // The file `fstab` is read from: /etc/fstab unless mount -T named another
  // (set before the first lookup; messages name it).
  std::string fstab_path = FSTAB_PATH;
  // Our own table of what the kernel's does not keep, where /etc/mtab is a
  // link (tables/side_table.h): read on first need, written through.
  SideTable side;
};

// The table of mounted file systems and /etc/fstab, loaded on the first call.
// With `verbose`, the first call says so when /proc/mounts stands in for an
// /etc/mtab that cannot be opened.
MountEntryChain& mtab_chain(MountTables& tables, int verbose);
MountEntryChain& fstab_chain(MountTables& tables);
// The table an unmount looks its operands up in: /etc/mtab, or the kernel's
// own /proc/self/mounts where /etc/mtab is a symbolic link (whatever it
// points at) or cannot be opened. Loaded on the first call.
TableImage& unmount_image(MountTables& tables);

// First mtab entry whose node or spec equals `name`; absent when none.
std::optional<MountEntry> mtab_find_mounted(MountTables& tables, const std::string& name,
                                            int verbose);
// First fstab entry whose node (getfsfile) or spec (getfsspec) equals `name`.
MountEntry* getfsfile(MountTables& tables, const std::string& name);
MountEntry* getfsspec(MountTables& tables, const std::string& name);
// First fstab entry whose spec and node both equal `spec` and `node`, each
// compared as written and canonicalised; never one that matches in one of
// the two alone.
const MountEntry* fstab_find_entry(MountTables& tables, const std::string& spec,
                                   const std::string& node);
// First fstab entry whose spec is "UUID=<uuid>" / "LABEL=<label>".
MountEntry* fstab_find_uuid(MountTables& tables, const std::string& uuid);
MountEntry* fstab_find_label(MountTables& tables, const std::string& label);

// Facts about /etc/mtab, examined once per run with lstat.
bool mtab_missing(MountTables& tables);
bool mtab_is_symlink(MountTables& tables);
// Whether /etc/mtab opens for reading and writing; creates it (0644 under the
// command's umask) when absent. False for a symbolic link. Kept for the run
// once answered: false only when the table is not to be written (EACCES,
// EROFS); an open that fails otherwise (EMFILE, say) gives true, not kept,
// so that the change is tried and its failure reported.
bool mtab_writable(MountTables& tables);
// Whether /etc/mtab is a regular file (not a link) that opens for reading
// and writing. Never creates it. Kept for the run as mtab_writable is.
bool mtab_regular_and_writable(MountTables& tables);

}  // namespace tarnwick
