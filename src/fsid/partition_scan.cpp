// SPDX-License-Identifier: MIT
#include "fsid/partition_scan.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "fsid/byte_source.h"
#include "fsid/device_scan.h"
#include "fsid/line_chunks.h"
#include "fsid/partition_table.h"
#include "support/handles.h"

namespace tarnwick {

namespace {

constexpr std::size_t PARTITIONS_LINE_CHARS = 99;
constexpr std::size_t ATTRIBUTE_CHARS = 31;
constexpr std::size_t GUID_TEXT_LENGTH = 36;
constexpr std::size_t MBR_UUID_TEXT_LENGTH = 11;  // SSSSSSSS-NN
constexpr std::size_t DEFAULT_SECTOR = 512;
constexpr std::size_t LARGEST_SECTOR = 65536;

struct ListedPartition {
  std::string name;  // as the partition list names it
  unsigned number;
  std::string disk;  // the same for its disk
};

// The kernel names a device "cciss/c0d0" in the partition list and under
// /dev, and "cciss!c0d0" in /sys.
std::string attribute_dir_name(std::string name) {
  std::replace(name.begin(), name.end(), '/', '!');
  return name;
}
std::string list_name(std::string name) {
  std::replace(name.begin(), name.end(), '!', '/');
  return name;
}

// The first line of a small attribute file as a number, or absent.
std::optional<unsigned long> attribute_number(const std::string& path) {
  UniqueFile file(std::fopen(path.c_str(), "re"));
  if (!file) return std::nullopt;
  std::optional<std::string> line = read_line_chunk(file.get(), ATTRIBUTE_CHARS);
  if (!line) return std::nullopt;
  unsigned long value = 0;
  std::size_t digits = 0;
  for (char c : *line) {
    if (c == '\n') break;
    if (c < '0' || c > '9' || digits++ >= 9) return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// A partition's attribute directory lies in its disk's (whatever link led
// to it), so the disk is the name of the directory that holds it.
std::optional<std::string> disk_of(const PartitionSources& sources, const std::string& dir_name) {
  // realpath rather than std::filesystem: the command starts for every
  // mount, and the file-system library would bring the whole of the C++
  // locale machinery into it.
  std::unique_ptr<char, decltype(&std::free)> real(
      ::realpath((sources.block_dir + "/" + dir_name).c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  std::string_view path = real.get();
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  std::size_t before = path.rfind('/', last - 1);
  std::string disk(path.substr(before + 1, last - before - 1));
  if (disk.empty()) return std::nullopt;
  return list_name(disk);
}

std::optional<PartitionTable> disk_table(const PartitionSources& sources, const std::string& disk) {
  std::size_t sector = DEFAULT_SECTOR;
  std::optional<unsigned long> size = attribute_number(sources.block_dir + "/" +
                                                       attribute_dir_name(disk) +
                                                       "/queue/logical_block_size");
  if (size && *size >= DEFAULT_SECTOR && *size <= LARGEST_SECTOR && (*size & (*size - 1)) == 0)
    sector = *size;
  // O_NONBLOCK: a name that turns out to be a FIFO or a terminal must not
  // hang the scan; block devices ignore it.
  std::string node = sources.device_dir + "/" + disk;
  UniqueFd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  FdSource source(fd.get());
  return read_partition_table(source, sector);
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Made on first use: most runs never scan.
std::vector<PartitionIdEntry>& partition_id_list() {
  static std::vector<PartitionIdEntry> list;
  return list;
}

}  // namespace

bool scan_partition_sources(const PartitionSources& sources, std::vector<PartitionIdEntry>& list) {
  UniqueFile partitions(std::fopen(sources.partitions.c_str(), "re"));
  if (!partitions) return false;
  std::vector<std::string> names;
  while (std::optional<std::string> line = read_line_chunk(partitions.get(), PARTITIONS_LINE_CHARS)) {
    if (std::optional<PartitionLine> listed = partition_line(*line)) names.push_back(listed->name);
  }
  partitions.reset();

  // Only a device with a partition number is a partition; the rest are
  // whole disks, whose tables are read when a listed partition needs them.
  std::vector<ListedPartition> listed;
  for (const std::string& name : names) {
    std::string dir_name = attribute_dir_name(name);
    std::optional<unsigned long> number =
        attribute_number(sources.block_dir + "/" + dir_name + "/partition");
    if (!number) continue;
    std::optional<std::string> disk = disk_of(sources, dir_name);
    if (!disk || std::find(names.begin(), names.end(), *disk) == names.end()) continue;
    listed.push_back({name, static_cast<unsigned>(*number), std::move(*disk)});
  }

  std::vector<std::pair<std::string, std::optional<PartitionTable>>> tables;
  for (const ListedPartition& partition : listed) {
    auto known = std::find_if(tables.begin(), tables.end(),
                              [&](const auto& table) { return table.first == partition.disk; });
    if (known == tables.end()) {
      tables.emplace_back(partition.disk, disk_table(sources, partition.disk));
      known = tables.end() - 1;
    }
    if (!known->second) continue;
    for (const PartitionEntry& entry : known->second->entries) {
      if (entry.number != partition.number) continue;
      list.push_back({entry.uuid, entry.name, sources.device_dir + "/" + partition.name});
      break;
    }
  }
  return true;
}

const std::vector<PartitionIdEntry>& scan_partitions() {
  if (!partition_id_list().empty()) return partition_id_list();
  PartitionSources sources;
  if (!scan_partition_sources(sources, partition_id_list()))
    report_missing_partition_list(sources.partitions);
  return partition_id_list();
}

std::optional<std::string> partition_uuid_key(std::string_view text) {
  bool valid = false;
  if (text.size() == GUID_TEXT_LENGTH) {
    valid = uuid_from_text(text).has_value();
  } else if (text.size() == MBR_UUID_TEXT_LENGTH) {
    valid = text[8] == '-';
    for (std::size_t i = 0; i < text.size() && valid; ++i) valid = i == 8 || is_hex(text[i]);
  }
  if (!valid) return std::nullopt;
  std::string key(text);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

const PartitionIdEntry* find_by_partition_uuid(const std::vector<PartitionIdEntry>& list,
                                               std::string_view key, int nth) {
  for (const PartitionIdEntry& entry : list) {
    if (entry.uuid == key && --nth == 0) return &entry;
  }
  return nullptr;
}

const PartitionIdEntry* find_by_partition_label(const std::vector<PartitionIdEntry>& list,
                                                std::string_view label, int nth) {
  for (const PartitionIdEntry& entry : list) {
    if (entry.label == label && --nth == 0) return &entry;
  }
  return nullptr;
}

std::optional<std::string> device_by_partition_uuid(std::string_view key, int nth) {
  if (const PartitionIdEntry* entry = find_by_partition_uuid(scan_partitions(), key, nth))
    return entry->device;
  return std::nullopt;
}

std::optional<std::string> device_by_partition_label(std::string_view label, int nth) {
  if (const PartitionIdEntry* entry = find_by_partition_label(scan_partitions(), label, nth))
    return entry->device;
  return std::nullopt;
}

}  // namespace tarnwick
