// SPDX-License-Identifier: MIT
#include "umount/unmount_all.h"

#include <vector>

#include "support/exit_status.h"
#include "support/list_match.h"

namespace tarnwick {

// Gathers, in a backward scan of the table, the indexes that pass the filters, then runs
// unmount_record on each and counts the outcomes to form one exit status.
int unmount_all(UnmountRun& run, const std::optional<std::string>& type_list,
                const std::optional<std::string>& test_options) {
  // Chosen first: each unmount takes its entry out of the table.
  std::vector<std::size_t> chosen;
  const TableImage& table = run.table();
  MountEntryView entry;
  for (std::size_t index = table.count(); index-- > 0;) {
    if (!table.present(index) || !table.view(index, entry)) continue;
    if (entry.node == "/" || entry.node == "root") continue;
    if (!entry_selected(entry.type, entry.opts, type_list, test_options)) continue;
    chosen.push_back(index);
  }

  int went = 0;
  int failed = 0;
  int table_trouble = 0;
  for (std::size_t index : chosen) {
    UnmountResult result = unmount_record(run, index);
    table_trouble |= result.status & EXIT_FILEIO;
    if (result.unmounted)
      ++went;
    else
      ++failed;
  }
  // Two gone and one failed give EXIT_SOMEOK. Of each single status only the EXIT_FILEIO bit is
  // kept; a helper's own status shows only through result.unmounted.
  int status = failed == 0 ? 0 : went == 0 ? EXIT_FAIL : EXIT_SOMEOK;
  return status | table_trouble;
}

}  // namespace tarnwick
