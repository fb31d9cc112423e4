// SPDX-License-Identifier: MIT
#include "driver/volume_lookup.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "driver/options.h"
#include "fsid/device_scan.h"
#include "fsid/partition_scan.h"
#include "loop/loop_device.h"
#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

struct VolumeForm {
  VolumeKind kind;
  std::string_view prefix;
  const char* word;
  const char* duplicate;
};

// N_ only marks the texts for translation. Prefixes are compared at the start of the spec, so
// "PARTUUID=" is not taken for "UUID=" whatever the row order.
constexpr VolumeForm VOLUME_FORMS[] = {
    {VolumeKind::uuid, "UUID=", N_("UUID"), N_("mount: the UUID %s occurs on both %s and %s\n")},
    {VolumeKind::label, "LABEL=", N_("label"), N_("mount: the label %s occurs on both %s and %s\n")},
    {VolumeKind::partition_uuid, "PARTUUID=", N_("PARTUUID"),
     N_("mount: the PARTUUID %s occurs on both %s and %s\n")},
    {VolumeKind::partition_label, "PARTLABEL=", N_("partition label"),
     N_("mount: the partition label %s occurs on both %s and %s\n")},
};

const VolumeForm& form_of(VolumeKind kind) {
  for (const VolumeForm& form : VOLUME_FORMS)
    if (form.kind == kind) return form;
  // Reached only if a kind has no row in the table; all four have one now.
  return VOLUME_FORMS[0];
}

bool root_vouches_for(LoopIoctl loop_ioctl, const std::string& device) {
  LoopBacking backing = loop_backing(loop_ioctl, device);
  return !backing.is_loop || (backing.owner && *backing.owner == 0);
}

// stat follows symbolic links, so two names for one block device give the same number.
std::optional<dev_t> device_number(const std::string& device) {
  struct stat info;
  if (stat(device.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return std::nullopt;
  return info.st_rdev;
}

std::string sysfs_block_path(dev_t number) {
  return "/sys/dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

// True when `other` is the device `set` itself, or one it is assembled
// from: an md set and its members carry one superblock, hence one UUID,
// and the set (scanned first) is what that UUID names.
bool part_of(const std::string& set, const std::string& other) {
  std::optional<dev_t> set_number = device_number(set);
  std::optional<dev_t> other_number = device_number(other);
  if (!set_number || !other_number) return false;
  if (*set_number == *other_number) return true;
  char target[4096];
  ssize_t length = readlink(sysfs_block_path(*other_number).c_str(), target, sizeof target - 1);
  // readlink adds no terminator, so the text is built from the length. A target ending in
  // "/block/sdb/sdb1" gives "sdb1", and for a set numbered 9:0 the test is whether
  // /sys/dev/block/9:0/slaves/sdb1 exists.
  if (length <= 0) return false;
  std::string kernel_name(target, static_cast<std::size_t>(length));
  kernel_name = kernel_name.substr(kernel_name.rfind('/') + 1);
  struct stat member;
  return stat((sysfs_block_path(*set_number) + "/slaves/" + kernel_name).c_str(), &member) == 0;
}

// The partition lists answer by position: the first and second accepted
// devices are found by walking the matches in order.
template <typename Nth>
VolumeMatches first_two(Nth&& nth_match, const DeviceFilter& accept) {
  VolumeMatches matches;
  // Positions count from 1 and include rejected devices, so nth advances on every match and the
  // loop stops at the second accepted one.
  for (int nth = 1;; ++nth) {
    std::optional<std::string> device = nth_match(nth);
    if (!device) break;
    // Only the device path is filled in, so the filter must not depend on the UUID or label.
    if (accept && !accept(DeviceIdEntry{{}, {}, *device})) continue;
    if (!matches.first) {
      matches.first = std::move(device);
    } else {
      matches.second = std::move(device);
      break;
    }
  }
  return matches;
}

}  // namespace

std::optional<VolumeSpec> volume_spec(const std::string& spec) {
  for (const VolumeForm& form : VOLUME_FORMS)
    if (starts_with(spec, form.prefix))
      return VolumeSpec{form.kind, spec.substr(form.prefix.size())};
  return std::nullopt;
}

const char* volume_kind_word(VolumeKind kind) { return form_of(kind).word; }

const char* volume_duplicate_report(VolumeKind kind) { return form_of(kind).duplicate; }

bool volume_name_well_formed(const VolumeSpec& spec) {
  switch (spec.kind) {
    case VolumeKind::uuid: return uuid_from_text(spec.name).has_value();
    case VolumeKind::partition_uuid: return partition_uuid_key(spec.name).has_value();
    default: return true;
  }
}

VolumeMatches find_volume(const VolumeSpec& spec, bool user_entry, LoopIoctl loop_ioctl) {
  // Each device is asked about once: the search for a second match meets
  // the first again. The answers live here, for the length of the lookup;
  // the filter refers to them (and so is small enough to need no storage of
  // its own).
  std::vector<std::pair<std::string, bool>> vouched;
  DeviceFilter accept;
  if (!user_entry) {
    accept = [&vouched, loop_ioctl](const DeviceIdEntry& entry) {
      for (const auto& [device, answer] : vouched)
        if (device == entry.device) return answer;
      bool answer = root_vouches_for(loop_ioctl, entry.device);
      vouched.emplace_back(entry.device, answer);
      return answer;
    };
  }
  const std::string& name = spec.name;
  VolumeMatches matches;
  switch (spec.kind) {
    case VolumeKind::uuid: {
      matches.first = device_by_uuid(name, accept);
      if (!matches.first) break;
      const std::string& first = *matches.first;
      DeviceFilter another = [&](const DeviceIdEntry& entry) {
        return (!accept || accept(entry)) && (entry.device == first || !part_of(first, entry.device));
      };
      matches.second = second_device_with_uuid(name, another);
      break;
    }
    case VolumeKind::label:
      matches.first = device_by_label(name, accept);
      if (matches.first) matches.second = second_device_with_label(name, accept);
      break;
    case VolumeKind::partition_uuid: {
      std::string key = partition_uuid_key(name).value_or(name);
      matches = first_two([&](int nth) { return device_by_partition_uuid(key, nth); }, accept);
      break;
    }
    case VolumeKind::partition_label:
      matches = first_two([&](int nth) { return device_by_partition_label(name, nth); }, accept);
      break;
  }
  return matches;
}

}  // namespace tarnwick
