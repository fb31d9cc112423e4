#include "driver/listing.h"

#include <cstdio>
#include <cstdlib>

#include "fsid/device_scan.h"
#include "support/list_match.h"
#include "support/settings.h"
#include "tables/mount_chain.h"

namespace tarnwick {

namespace {

// Names in the mounted table and labels read from a medium can carry any
// byte; control bytes would otherwise reach the terminal of whoever lists
// (escape sequences from a crafted volume label, say). They are shown as
// "\ooo", the notation of the table format, and every other byte as it is.
std::string printable(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (unsigned char byte : text) {
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
      shown += escaped;
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

}  // namespace

void print_mount_entry(const MountEntry& entry) {
  std::string line = printable(entry.spec) + " on " + printable(entry.node);
  if (!entry.type.empty()) line += " type " + printable(entry.type);
  line += " (" + printable(entry.opts) + ")";
  if (list_labels != 0) {
    if (std::optional<std::string> label = label_of_device(entry.spec)) {
      line += " [" + printable(*label) + "]";
    }
  }
  line += '\n';
  std::fputs(line.c_str(), stdout);
}

void list_mounts(const std::optional<std::string>& type_list) {
  std::optional<std::string_view> list;
  if (type_list) list = *type_list;
  for (const MountEntry& entry : mtab_chain().entries) {
    if (type_list_matches(entry.type, list)) print_mount_entry(entry);
  }
  std::exit(0);
}

}  // namespace tarnwick
