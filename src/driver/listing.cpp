// SPDX-License-Identifier: MIT
#include "driver/listing.h"

#include <cstdio>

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
  for (const MountEntry& entry : mtab_chain(tables, settings.verbose).entries) {
    if (type_list_matches(entry.type, list)) print_mount_entry(entry, settings.list_labels);
  }
}

}  // namespace tarnwick
