// SPDX-License-Identifier: MIT
#include "driver/listing.h"

#include <cstdio>

#include "fsid/device_scan.h"
#include "support/list_match.h"
#include "support/settings.h"
#include "support/text.h"
#include "tables/mount_chain.h"

namespace tarnwick {

namespace {

// The line print_mount_entry prints, appended to `out`.
void append_mount_entry(std::string& out, const MountEntry& entry, bool with_label) {
  append_printable(out, entry.spec);
  out += " on ";
  append_printable(out, entry.node);
  if (!entry.type.empty()) {
    out += " type ";
    append_printable(out, entry.type);
  }
  out += " (";
  append_printable(out, entry.opts);
  out += ')';
  if (with_label) {
    if (std::optional<std::string> label = label_of_device(entry.spec)) {
      out += " [";
      append_printable(out, *label);
      out += ']';
    }
  }
  out += '\n';
}

}  // namespace

void print_mount_entry(const MountEntry& entry, bool with_label) {
  std::string line;
  append_mount_entry(line, entry, with_label);
  std::fputs(line.c_str(), stdout);
}

void list_mounts(const std::optional<std::string>& type_list, const CommandSettings& settings) {
  std::optional<std::string_view> list;
  if (type_list) list = *type_list;
  // One pass over the table read in large reads, nothing kept but the
  // output, which goes out in large writes once the table was read: what
  // the reader says of the table comes first, and a table that could not be
  // read lists nothing.
  MountTableStream stream = open_mounted_table(settings.verbose);
  if (!stream.file) return;
  std::string out;
  bool failed = false;
  read_entries(
      stream, stream.name,
      [&](const MountEntry& entry) {
        if (type_list_matches(entry.type, list))
          append_mount_entry(out, entry, settings.list_labels);
      },
      failed);
  if (!failed) std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace tarnwick
