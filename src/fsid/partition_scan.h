// SPDX-License-Identifier: MIT
// Resolving PARTUUID= and PARTLABEL= through the partition tables of the
// whole disks the kernel lists. The tables are read once, on the first
// lookup, and the list is kept until the process ends (children made later
// inherit it). Nothing here ends the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct PartitionIdEntry {
  std::string uuid;                  // PARTUUID, lowercase (see partition_table.h)
  std::optional<std::string> label;  // PARTLABEL, the GPT name; absent on MBR
  std::string device;                // the partition's node, <device_dir>/<name>
};

// Where the scan looks: the kernel's partition list, the directory in which
// each block device has a directory of attributes (a partition's holds its
// number in "partition" and lies in its disk's, as the kernel lays out
// /sys), and the directory of device nodes.
struct PartitionSources {
  std::string partitions = "/proc/partitions";
  std::string block_dir = "/sys/class/block";
  std::string device_dir = "/dev";
};

// Appends an entry for every partition of the list whose disk, also in the
// list, has a partition table with an entry of the partition's number. A disk
// whose table does not parse gives nothing. False only when the partition
// list cannot be opened.
bool scan_partition_sources(const PartitionSources& sources, std::vector<PartitionIdEntry>& list);

// The process-wide list: scanned from the system's sources on first use,
// and scanned again while it is empty. Reports a missing /proc/partitions
// once per process (report_missing_partition_list).
const std::vector<PartitionIdEntry>& scan_partitions();

// The lowercase form of a PARTUUID text: a GUID of 36 characters (as
// UUID= takes it) or the MBR form SSSSSSSS-NN, hexadecimal digits in either
// case; absent when it is neither.
std::optional<std::string> partition_uuid_key(std::string_view text);

// The `nth` entry (1: the first) in list order with this PARTUUID key or
// PARTLABEL, or null.
const PartitionIdEntry* find_by_partition_uuid(const std::vector<PartitionIdEntry>& list,
                                               std::string_view key, int nth = 1);
const PartitionIdEntry* find_by_partition_label(const std::vector<PartitionIdEntry>& list,
                                                std::string_view label, int nth = 1);

// The same over the process-wide list: the device of the `nth` partition
// with this PARTUUID key or PARTLABEL, or absent.
std::optional<std::string> device_by_partition_uuid(std::string_view key, int nth = 1);
std::optional<std::string> device_by_partition_label(std::string_view label, int nth = 1);

}  // namespace tarnwick
