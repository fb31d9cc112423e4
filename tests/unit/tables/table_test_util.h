// SPDX-License-Identifier: MIT
// Helpers of the table tests: a table held in memory and read through a real
// MountTableStream, and entries printed readably in failure messages.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tables/mount_table.h"

namespace tarnwick {

inline std::ostream& operator<<(std::ostream& out, const MountEntry& entry) {
  return out << "{'" << entry.spec << "' '" << entry.node << "' '" << entry.type << "' '"
             << entry.opts << "' " << entry.freq << " " << entry.passno << "}";
}

// `text` read through fmemopen: the reader sees a real stdio stream.
class MemoryTable {
  std::string text_;  // outlives the stream that reads it

 public:
  explicit MemoryTable(std::string text, const char* name = "test") : text_(std::move(text)) {
    stream.file.reset(fmemopen(text_.data(), text_.size(), "r"));
    stream.name = name;
  }
  MemoryTable(const MemoryTable&) = delete;
  MemoryTable& operator=(const MemoryTable&) = delete;

  std::vector<MountEntry> read_all() {
    std::vector<MountEntry> entries;
    while (std::optional<MountEntry> entry = mount_table_read(stream)) entries.push_back(*entry);
    return entries;
  }

  MountTableStream stream;
};

}  // namespace tarnwick
