// SPDX-License-Identifier: MIT
// Resolving LABEL= and UUID= through the devices the kernel knows of. The
// devices are scanned once, on the first lookup, and the list is kept until
// the process ends (children made later inherit it).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fsid/volume_id.h"

namespace tarnwick {

struct DeviceIdEntry;

// Which scanned devices a lookup may name; an empty filter takes every one.
using DeviceFilter = std::function<bool(const DeviceIdEntry&)>;

// Device of the first volume with this UUID text, or absent (also for a
// text that is not a UUID: callers refuse one before they look).
std::optional<std::string> device_by_uuid(const std::string& uuid, const DeviceFilter& accept = {});

// Device of the second volume with this UUID, or absent when fewer than two
// carry it; used to refuse an ambiguous UUID as an ambiguous label is.
std::optional<std::string> second_device_with_uuid(const std::string& uuid,
                                                   const DeviceFilter& accept = {});

// Device of the first volume with this label, or absent.
std::optional<std::string> device_by_label(const std::string& label,
                                           const DeviceFilter& accept = {});

// Device of the second volume with this label, or absent when fewer than two
// carry it; used to refuse an ambiguous label.
std::optional<std::string> second_device_with_label(const std::string& label,
                                                    const DeviceFilter& accept = {});

// Label of the volume on exactly this device path (no canonicalisation), or
// absent.
std::optional<std::string> label_of_device(const std::string& device);

// The 16 bytes of a UUID text of 36 characters with "-" at 8, 13, 18 and 23
// and hexadecimal digits elsewhere (either case), or of the 9-character
// serial form XXXX-XXXX of FAT and exFAT volumes (the serial number, most
// significant byte first, then twelve zero bytes, as those volumes' UUIDs
// are built); absent when malformed.
std::optional<Uuid> uuid_from_text(std::string_view text);

// True when the name contains both "xvm" and "data".
bool is_xvm_data_name(std::string_view name);

// The device path of an EVMS volume line: its sixth field to the end of the
// line, after three numbers and two words; absent when the line has no such
// field.
std::optional<std::string> evms_volume_path(std::string_view line);

struct PartitionLine {
  long long blocks;
  std::string name;
};

// The block count and device name of a partition list line ("major minor
// blocks name"); absent for the heading, a blank line or a line cut short.
std::optional<PartitionLine> partition_line(std::string_view line);

struct DeviceIdEntry {
  Uuid uuid{};
  std::optional<std::string> label;  // absent: never matches a label
  std::string device;
};

// Where the scan looks: the EVMS volume list, the partition list, the LVM
// volume-group directory and the directory of device nodes.
struct DeviceSources {
  std::string evms_volumes = "/proc/evms/volumes";
  std::string partitions = "/proc/partitions";
  std::string lvm_groups = "/proc/lvm/VGs";
  std::string device_dir = "/dev";
};

// Appends to `list` every device listed in the EVMS volume list, or, when
// that list is missing, every partition (md devices first, then the others;
// whole disks and extended-partition placeholders skipped) and every LVM
// logical volume, whose label and UUID can be read. False only when the
// partition list cannot be opened (the caller reports that).
bool scan_device_sources(const DeviceSources& sources, std::vector<DeviceIdEntry>& list);

// The process-wide list: scanned from the system's sources on first use,
// and scanned again while it is empty. Reports a missing /proc/partitions
// once per process.
const std::vector<DeviceIdEntry>& scan_devices();

// Reports that the partition list at `path` cannot be opened, the first
// time only: the volume and the partition scans share the one report.
void report_missing_partition_list(const std::string& path);

// Lookups over a given list, first match in list order.
// `nth` counts the matches the filter accepts.
const DeviceIdEntry* find_by_uuid(const std::vector<DeviceIdEntry>& list, const Uuid& uuid,
                                  int nth = 1, const DeviceFilter& accept = {});
const DeviceIdEntry* find_by_label(const std::vector<DeviceIdEntry>& list, std::string_view label,
                                   int nth = 1, const DeviceFilter& accept = {});
const DeviceIdEntry* find_by_device(const std::vector<DeviceIdEntry>& list,
                                    std::string_view device);

}  // namespace tarnwick
