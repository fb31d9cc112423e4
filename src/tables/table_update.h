// SPDX-License-Identifier: MIT
// What a change of a table came to: the one result the tables library's
// writers and the mtab lock hand back.
#pragma once

namespace tarnwick {

enum class TableUpdate {
  done,         // changed, held, or nothing to change
  not_written,  // the table stays as it was (errno, or the report, tells why)
  lock_failed,  // the mtab lock could not be taken (reported)
};

}  // namespace tarnwick
