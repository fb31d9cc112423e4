// SPDX-License-Identifier: MIT
// The kernel's partition list and EVMS volume list, read in bounded pieces
// and scanned line by line, and the whole device scan over a partition list
// in a scratch directory whose "dev" holds a few ext2 superblocks.
//
// The scan runs only when no listed name holds a "/": such a name would
// lead the scan to real devices outside the scratch directory (and the EVMS
// list, whose lines name whole paths, is scanned line by line only).
// Checked besides the sanitizers: a partition name is one non-empty run
// without blanks or newlines, an EVMS path has no newline, both fit the
// piece they came from; the scan enters only devices of the scratch "dev",
// named like partitions (ending in a digit, or an xvm data volume), the md
// devices first.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fsid/device_scan.h"
#include "fsid/line_chunks.h"
#include "fuzz_input.h"
#include "support/handles.h"
#include "support/text.h"

namespace {

using namespace tarnwick;
using fuzz::check;

// The pieces the scan reads the two lists in.
constexpr std::size_t PARTITIONS_LINE_CHARS = 99;
constexpr std::size_t EVMS_LINE_CHARS = 206;

// An ext2 superblock with this label and first UUID byte.
std::string ext2_image(std::string_view label, char uuid_first) {
  std::string image(4096, '\0');
  image[1024 + 56] = '\x53';
  image[1024 + 57] = '\xef';
  image[1024 + 104] = uuid_first;
  image.replace(1024 + 120, label.size(), label);
  return image;
}

// The sources in the scratch directory; its "dev" is made on first use.
const DeviceSources& scratch_sources() {
  static const DeviceSources sources = [] {
    const std::string& top = fuzz::scratch_directory();
    DeviceSources made;
    made.evms_volumes = top + "/no-evms";
    made.partitions = top + "/partitions";
    made.lvm_groups = top + "/no-lvm";
    made.device_dir = top + "/dev";
    if (::mkdir(made.device_dir.c_str(), 0700) != 0) std::abort();
    const char* names[] = {"md0", "md1", "sda", "sda1", "sda2", "hdb5", "xvm-data", "data-xvm7"};
    char uuid_first = 1;
    for (const char* name : names)
      fuzz::write_file(made.device_dir + "/" + name, ext2_image(name, uuid_first++));
    return made;
  }();
  return sources;
}

template <typename Visit>
void for_each_piece(const std::string& bytes, std::size_t piece, Visit&& visit) {
  if (bytes.empty()) return;
  std::string copy = bytes;
  UniqueFile stream(fmemopen(copy.data(), copy.size(), "r"));
  if (!stream) return;
  while (std::optional<std::string> line = read_line_chunk(stream.get(), piece)) {
    check(!line->empty() && line->size() <= piece);
    visit(*line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  bool names_stay_inside = true;
  for_each_piece(bytes, PARTITIONS_LINE_CHARS, [&](const std::string& line) {
    if (std::optional<PartitionLine> partition = partition_line(line)) {
      check(!partition->name.empty());
      check(partition->name.find_first_of(" \n") == std::string::npos);
      check(partition->name.size() < line.size());
      if (partition->name.find('/') != std::string::npos) names_stay_inside = false;
    }
  });
  for_each_piece(bytes, EVMS_LINE_CHARS, [&](const std::string& line) {
    if (std::optional<std::string> path = evms_volume_path(line)) {
      check(!path->empty());
      check(path->find('\n') == std::string::npos);
      check(path->size() < line.size());
    }
  });
  if (!names_stay_inside) return 0;

  const DeviceSources& sources = scratch_sources();
  fuzz::write_file(sources.partitions, bytes);
  std::vector<DeviceIdEntry> list;
  check(scan_device_sources(sources, list));
  bool past_md = false;
  for (const DeviceIdEntry& entry : list) {
    check(starts_with(entry.device, sources.device_dir + "/"));
    std::string name = entry.device.substr(sources.device_dir.size() + 1);
    check(is_xvm_data_name(name) || (name.back() >= '0' && name.back() <= '9'));
    bool is_md = starts_with(name, "md");
    check(!(is_md && past_md));
    past_md = past_md || !is_md;
  }
  return 0;
}
