// SPDX-License-Identifier: MIT
#include "umount/unmount_all.h"

#include <vector>

#include "support/exit_status.h"
#include "support/list_match.h"

namespace tarnwick {

int unmount_all(UnmountRun& run, const std::optional<std::string>& type_list,
                const std::optional<std::string>& test_options) {
  // Chosen first: each unmount takes its entry out of the table.
  std::vector<const MountEntry*> chosen;
  const MountEntryChain& table = run.table();
  for (auto entry = table.entries.rbegin(); entry != table.entries.rend(); ++entry) {
    if (entry->node == "/" || entry->node == "root") continue;
    if (!entry_selected(entry->type, entry->opts, type_list, test_options)) continue;
    chosen.push_back(&*entry);
  }

  int went = 0;
  int failed = 0;
  int table_trouble = 0;
  for (const MountEntry* entry : chosen) {
    UnmountResult result = unmount_record(run, *entry);
    table_trouble |= result.status & EXIT_FILEIO;
    if (result.unmounted)
      ++went;
    else
      ++failed;
  }
  int status = failed == 0 ? 0 : went == 0 ? EXIT_FAIL : EXIT_SOMEOK;
  return status | table_trouble;
}

}  // namespace tarnwick
