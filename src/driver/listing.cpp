// SPDX-License-Identifier: MIT
#include "driver/listing.h"

#include <cstdio>
#include <vector>

#include "driver/settings.h"
#include "fsid/device_scan.h"
#include "support/list_match.h"
#include "support/text.h"
#include "tables/mount_chain.h"

namespace tarnwick {

void print_mount_entry(const MountEntry& entry, bool with_label) {
  std::string line = printable(entry.spec) + " on " + printable(entry.node);
  if (!entry.type.empty()) line += " type " + printable(entry.type);
  line += " (" + printable(entry.opts) + ")";
  if (with_label) {
    if (std::optional<std::string> label = label_of_device(entry.spec)) {
      line += " [" + printable(*label) + "]";
    }
  }
  line += '\n';
  std::fputs(line.c_str(), stdout);
}

void list_mounts(const std::optional<std::string>& type_list, const CommandSettings& settings,
                 MountTables& tables) {
  std::optional<std::string_view> list;
  if (type_list) list = *type_list;
  const MountEntryChain& chain = mtab_chain(tables, settings.verbose);
  std::vector<const SideRecord*> lines;
  if (mtab_is_symlink(tables) && !tables.side.records().empty()) {
    std::vector<std::string_view> nodes;
    nodes.reserve(chain.entries.size());
    for (const MountEntry& entry : chain.entries) nodes.push_back(entry.node);
    MountsNow now;
    lines = lines_of_entries(nodes, tables.side.records(), now);
  }
  std::size_t at = 0;
  for (const MountEntry& entry : chain.entries) {
    const SideRecord* line = at < lines.size() ? lines[at] : nullptr;
    ++at;
    if (!type_list_matches(entry.type, list)) continue;
    if (line == nullptr) {
      print_mount_entry(entry, settings.list_labels);
      continue;
    }
    MountEntry shown = entry;
    shown.opts = with_side_items(std::move(shown.opts), *line);
    print_mount_entry(shown, settings.list_labels);
  }
}

}  // namespace tarnwick
