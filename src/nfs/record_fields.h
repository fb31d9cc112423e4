// SPDX-License-Identifier: MIT
// The numeric NFS options that both kernel records, nfs_mount_data and
// nfs4_mount_data, carry in fields of the same names, and their defaults.
#pragma once

#include <string_view>

namespace tarnwick {

// Stores `number` in the field that `keyword` names (rsize, wsize, timeo,
// retrans, acregmin, acregmax, acdirmin, acdirmax; actimeo sets all four
// attribute-cache times). Returns false for any other keyword.
template <typename Record>
bool set_common_record_field(Record& record, std::string_view keyword, int number) {
  struct Field {
    std::string_view keyword;
    int Record::*field;
  };
  static constexpr Field fields[] = {
      {"rsize", &Record::rsize},       {"wsize", &Record::wsize},
      {"timeo", &Record::timeo},       {"retrans", &Record::retrans},
      {"acregmin", &Record::acregmin}, {"acregmax", &Record::acregmax},
      {"acdirmin", &Record::acdirmin}, {"acdirmax", &Record::acdirmax},
  };
  for (const Field& entry : fields) {
    if (keyword == entry.keyword) {
      record.*entry.field = number;
      return true;
    }
  }
  if (keyword != "actimeo") return false;
  record.acregmin = record.acregmax = record.acdirmin = record.acdirmax = number;
  return true;
}

// The option defaults both records start from: 3 retransmissions and the
// attribute cache kept 3 to 60 seconds for files, 30 to 60 for directories.
template <typename Record>
void set_record_defaults(Record& record) {
  record.retrans = 3;
  record.acregmin = 3;
  record.acregmax = 60;
  record.acdirmin = 30;
  record.acdirmax = 60;
}

}  // namespace tarnwick
