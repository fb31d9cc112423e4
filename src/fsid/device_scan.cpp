// SPDX-License-Identifier: MIT
#include "fsid/device_scan.h"

#include <dirent.h>
#include <fcntl.h>

#include <cstdio>
#include <memory>
#include <span>

#include "fsid/line_chunks.h"
#include "support/handles.h"
#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

constexpr std::size_t EVMS_LINE_CHARS = 206;
constexpr std::size_t PARTITIONS_LINE_CHARS = 99;
constexpr std::size_t UUID_TEXT_LENGTH = 36;
constexpr std::size_t SERIAL_TEXT_LENGTH = 9;
constexpr std::size_t UUID_DASHES[] = {8, 13, 18, 23};
constexpr std::size_t SERIAL_DASHES[] = {4};

// The line scanners below follow the kernel lists' column layout: white
// space between fields is any run of blanks, tabs or newlines.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct LineScanner {
  std::string_view text;
  std::size_t at = 0;

  void skip_space() {
    while (at < text.size() && is_space(text[at])) ++at;
  }
  // A decimal number, signed or not, after optional white space.
  std::optional<long long> number() {
    skip_space();
    std::size_t start = at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::size_t digits = at;
    long long value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (value < (1LL << 40)) value = value * 10 + (text[at] - '0');
      ++at;
    }
    if (at == digits) {
      at = start;
      return std::nullopt;
    }
    return negative ? -value : value;
  }
  // A run of characters that are not white space, after optional white space.
  bool word() {
    skip_space();
    std::size_t start = at;
    while (at < text.size() && !is_space(text[at])) ++at;
    return at > start;
  }
  // A non-empty run of characters up to one of `stops`.
  std::optional<std::string> run_until(std::string_view stops) {
    std::size_t start = at;
    while (at < text.size() && stops.find(text[at]) == std::string_view::npos) ++at;
    if (at == start) return std::nullopt;
    return std::string(text.substr(start, at - start));
  }
};

}  // namespace

std::optional<std::string> evms_volume_path(std::string_view line) {
  LineScanner scan{line};
  for (int i = 0; i < 3; ++i) {
    if (!scan.number()) return std::nullopt;
  }
  if (!scan.word() || !scan.word()) return std::nullopt;
  scan.skip_space();
  return scan.run_until("\n");
}

std::optional<PartitionLine> partition_line(std::string_view line) {
  LineScanner scan{line};
  if (!scan.number() || !scan.number()) return std::nullopt;
  std::optional<long long> blocks = scan.number();
  if (!blocks) return std::nullopt;
  scan.skip_space();
  std::optional<std::string> name = scan.run_until("\n ");
  if (!name) return std::nullopt;
  return PartitionLine{*blocks, std::move(*name)};
}

namespace {

void enter_device(std::vector<DeviceIdEntry>& list, std::string device) {
  if (std::optional<VolumeId> id = read_volume_id(device))
    list.push_back({id->uuid, std::move(id->label), std::move(device)});
}

// The kernel's lists are read through a descriptor: a stream would add a
// status call and a buffer of its own to each.
UniqueFd open_list(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Returns true when the EVMS list exists: it then is the only source.
bool scan_evms(const DeviceSources& sources, std::vector<DeviceIdEntry>& list) {
  UniqueFd volumes = open_list(sources.evms_volumes);
  if (!volumes) return false;
  LineChunkReader reader(volumes.get());
  while (std::optional<std::string_view> line = reader.next(EVMS_LINE_CHARS)) {
    if (std::optional<std::string> device = evms_volume_path(*line))
      enter_device(list, std::move(*device));
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

bool is_self_or_parent(std::string_view name) { return name == "." || name == ".."; }

void init_lvm(const DeviceSources& sources, std::vector<DeviceIdEntry>& list) {
  UniqueDir groups(::opendir(sources.lvm_groups.c_str()));
  if (!groups) return;
  // "." and ".." are skipped by name: directory positions are cookies that
  // mean different things on different file systems.
  while (dirent* group = ::readdir(groups.get())) {
    std::string group_name = group->d_name;
    if (is_self_or_parent(group_name)) continue;
    std::string volumes_path = sources.lvm_groups + "/" + group_name + "/LVs";
    UniqueDir volumes(::opendir(volumes_path.c_str()));
    if (!volumes) {
      report_system_error("mount (init_lvm)");
      continue;
    }
    while (dirent* volume = ::readdir(volumes.get())) {
      std::string volume_name = volume->d_name;
      if (is_self_or_parent(volume_name)) continue;
      enter_device(list, sources.device_dir + "/" + group_name + "/" + volume_name);
    }
  }
}

bool ends_in_digit(std::string_view name) {
  return !name.empty() && name.back() >= '0' && name.back() <= '9';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills `bytes` from pairs of hexadecimal digits, stepping over the "-" at
// each position of `dashes` (ascending). False on a non-digit, or when the
// text ends before the bytes are full.
bool hex_pairs(std::string_view text, std::span<std::uint8_t> bytes,
               std::span<const std::size_t> dashes) {
  std::size_t at = 0;
  for (std::uint8_t& byte : bytes) {
    // Only the dashes of the form are skipped: a dash anywhere else is a
    // bad digit, and the text is never read past its end.
    for (std::size_t dash : dashes) {
      if (at == dash && at < text.size() && text[at] == '-') ++at;
    }
    if (at + 1 >= text.size()) return false;
    int high = hex_digit(text[at]);
    int low = hex_digit(text[at + 1]);
    if (high < 0 || low < 0) return false;
    byte = static_cast<std::uint8_t>(high * 16 + low);
    at += 2;
  }
  return true;
}

// XXXX-XXXX, the volume serial of FAT and exFAT as their tools print it:
// the UUID those volumes are entered with.
std::optional<Uuid> serial_from_text(std::string_view text) {
  if (text[4] != '-') return std::nullopt;
  Uuid uuid{};
  if (!hex_pairs(text, std::span(uuid).first(4), SERIAL_DASHES)) return std::nullopt;
  return uuid;
}

int partitions_open_failures = 0;
// Made on first use: most runs never scan.
std::vector<DeviceIdEntry>& device_id_list() {
  static std::vector<DeviceIdEntry> list;
  return list;
}

}  // namespace

bool is_xvm_data_name(std::string_view name) {
  return name.find("xvm") != std::string_view::npos &&
         name.find("data") != std::string_view::npos;
}

bool scan_device_sources(const DeviceSources& sources, std::vector<DeviceIdEntry>& list) {
  if (scan_evms(sources, list)) return true;

  UniqueFd partitions = open_list(sources.partitions);
  if (!partitions) return false;
  // The list is read once; md devices go first, so that a RAID set and its
  // member partitions, which carry the same superblock, resolve to the set.
  std::vector<PartitionLine> listed;
  {
    LineChunkReader reader(partitions.get());
    while (std::optional<std::string_view> line = reader.next(PARTITIONS_LINE_CHARS))
      if (std::optional<PartitionLine> partition = partition_line(*line))
        listed.push_back(std::move(*partition));
  }
  partitions.reset();
  list.reserve(list.size() + listed.size());
  for (bool md_pass : {true, false}) {
    for (const PartitionLine& partition : listed) {
      if (starts_with(partition.name, "md") != md_pass) continue;
      // A block count of 1 is an extended partition's placeholder.
      if (partition.blocks == 1) continue;
      // Whole disks (hda, sdb) hold the partitions; only these are entered.
      if (!ends_in_digit(partition.name) && !is_xvm_data_name(partition.name)) continue;
      enter_device(list, sources.device_dir + "/" + partition.name);
    }
  }
  init_lvm(sources, list);
  return true;
}

void report_missing_partition_list(const std::string& path) {
  if (partitions_open_failures++ == 0)
    error(_("mount: could not open %s, so UUID and LABEL conversion cannot be done.\n"),
          path.c_str());
}

const std::vector<DeviceIdEntry>& scan_devices() {
  if (!device_id_list().empty()) return device_id_list();
  DeviceSources sources;
  if (!scan_device_sources(sources, device_id_list())) report_missing_partition_list(sources.partitions);
  return device_id_list();
}

std::optional<Uuid> uuid_from_text(std::string_view text) {
  if (text.size() == SERIAL_TEXT_LENGTH) return serial_from_text(text);
  if (text.size() != UUID_TEXT_LENGTH) return std::nullopt;
  for (std::size_t dash : UUID_DASHES) {
    if (text[dash] != '-') return std::nullopt;
  }
  // 32 digits and 4 dashes fill the 36 characters exactly.
  Uuid uuid{};
  if (!hex_pairs(text, uuid, UUID_DASHES)) return std::nullopt;
  return uuid;
}

namespace {

template <typename Matches>
const DeviceIdEntry* find_nth(const std::vector<DeviceIdEntry>& list, int nth,
                              const DeviceFilter& accept, Matches&& matches) {
  for (const DeviceIdEntry& entry : list) {
    if (matches(entry) && (!accept || accept(entry)) && --nth == 0) return &entry;
  }
  return nullptr;
}

std::optional<std::string> device_of(const DeviceIdEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  return entry->device;
}

}  // namespace

const DeviceIdEntry* find_by_uuid(const std::vector<DeviceIdEntry>& list, const Uuid& uuid,
                                  int nth, const DeviceFilter& accept) {
  return find_nth(list, nth, accept, [&](const DeviceIdEntry& entry) { return entry.uuid == uuid; });
}

const DeviceIdEntry* find_by_label(const std::vector<DeviceIdEntry>& list, std::string_view label,
                                   int nth, const DeviceFilter& accept) {
  return find_nth(list, nth, accept,
                  [&](const DeviceIdEntry& entry) { return entry.label == label; });
}

const DeviceIdEntry* find_by_device(const std::vector<DeviceIdEntry>& list,
                                    std::string_view device) {
  for (const DeviceIdEntry& entry : list) {
    if (entry.device == device) return &entry;
  }
  return nullptr;
}

std::optional<std::string> device_by_uuid(const std::string& uuid, const DeviceFilter& accept) {
  std::optional<Uuid> bytes = uuid_from_text(uuid);
  if (!bytes) return std::nullopt;
  return device_of(find_by_uuid(scan_devices(), *bytes, 1, accept));
}

std::optional<std::string> second_device_with_uuid(const std::string& uuid,
                                                   const DeviceFilter& accept) {
  std::optional<Uuid> bytes = uuid_from_text(uuid);
  if (!bytes) return std::nullopt;
  return device_of(find_by_uuid(scan_devices(), *bytes, 2, accept));
}

std::optional<std::string> device_by_label(const std::string& label, const DeviceFilter& accept) {
  return device_of(find_by_label(scan_devices(), label, 1, accept));
}

std::optional<std::string> second_device_with_label(const std::string& label,
                                                    const DeviceFilter& accept) {
  return device_of(find_by_label(scan_devices(), label, 2, accept));
}

std::optional<std::string> label_of_device(const std::string& device) {
  if (const DeviceIdEntry* entry = find_by_device(scan_devices(), device)) return entry->label;
  return std::nullopt;
}

}  // namespace tarnwick
