// SPDX-License-Identifier: MIT
#include "driver/listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/settings.h"
#include "fsid/device_scan.h"
#include "support/list_match.h"
#include "support/text.h"
#include "support/text_buffer.h"
#include "tables/mount_chain.h"

namespace tarnwick {

namespace {

char* put(char* out, std::string_view literal) {
  std::memcpy(out, literal.data(), literal.size());
  return out + literal.size();
}

// How far the bytes from `column` on may be read: to the end of `table`
// where the column is a view of it, else to the column's end.
const char* readable_end(std::string_view column, std::string_view table) {
  auto at = reinterpret_cast<std::uintptr_t>(column.data());
  auto first = reinterpret_cast<std::uintptr_t>(table.data());
  if (!table.empty() && at >= first && at - first < table.size()) return table.data() + table.size();
  return column.data() + column.size();
}

// The line print_mount_entry prints for the entry of these columns ("spec
// on node type t (opts)", then " [label]"). Columns that are views of
// `table` (the text read from the table) are copied sixteen bytes a step.
void put_mount_entry(TextBuffer& output, std::string_view spec, std::string_view node,
                     std::string_view type, std::string_view opts, bool with_label,
                     std::string_view table = {}) {
  std::optional<std::string> label;
  if (with_label) label = label_of_device(std::string(spec));
  // The literals, and the fifteen bytes a step may write past its column.
  std::size_t longest = 4 * (spec.size() + node.size() + type.size() + opts.size()) + 32 +
                        (label ? 4 * label->size() + 3 : 0);
  char* const start = output.room_doubling(longest);
  auto column = [&](char* out, std::string_view text) {
    return put_printable(out, text, readable_end(text, table));
  };
  char* out = column(start, spec);
  out = put(out, " on ");
  out = column(out, node);
  if (!type.empty()) {
    out = put(out, " type ");
    out = column(out, type);
  }
  out = put(out, " (");
  out = column(out, opts);
  *out++ = ')';
  if (label) {
    out = put(out, " [");
    out = put_printable(out, *label);
    *out++ = ']';
  }
  *out++ = '\n';
  output.grown_by(static_cast<std::size_t>(out - start));
}

}  // namespace

void print_mount_entry(const MountEntry& entry, bool with_label) {
  TextBuffer line;
  put_mount_entry(line, entry.spec, entry.node, entry.type, entry.opts, with_label);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void list_mounts(const std::optional<std::string>& type_list, const CommandSettings& settings,
                 MountTables& tables) {
  std::optional<std::string_view> list;
  if (type_list) list = *type_list;
  // Where /etc/mtab is a link to the kernel's table, the side table's items
  // join each mount's options.
  if (mtab_is_symlink(tables)) {
    const MountEntryChain& chain = mtab_chain(tables, settings.verbose);
    std::vector<const SideRecord*> lines;
    if (!tables.side.records().empty()) {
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
    return;
  }
  // One pass over the table read in large reads, each entry a set of views
  // of it; nothing kept but the output, which goes out in large writes once
  // the table was read: what the reader says of the table comes first, and
  // a table that could not be read lists nothing.
  MountTableStream stream = open_mounted_table(settings.verbose);
  if (!stream.file) return;
  // A line of the listing is a few bytes longer than its record.
  struct stat info;
  std::size_t expected = 64 * 1024;
  if (fstat(fileno(stream.file.get()), &info) == 0 && info.st_size > 0)
    expected += static_cast<std::size_t>(info.st_size) + static_cast<std::size_t>(info.st_size) / 4;
  // The output, kept until the table was read: made once about the size of
  // the listing, each line written through a pointer into room for its
  // longest form. Fresh pages are dear (a fault each), and only those the
  // listing writes are touched.
  TextBuffer output;
  output.room(expected);
  bool failed = false;
  read_entries(
      stream, stream.name,
      [&](const MountEntryView& entry) {
        if (type_list_matches(entry.type, list))
          put_mount_entry(output, entry.spec, entry.node, entry.type, entry.opts,
                          settings.list_labels, stream.text);
      },
      failed);
  if (!failed) std::fwrite(output.data(), 1, output.size(), stdout);
}

}  // namespace tarnwick
