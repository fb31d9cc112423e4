#include "driver/volume_lookup.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "driver/options.h"
#include "fsid/device_scan.h"
#include "loop/loop_device.h"

namespace tarnwick {

namespace {

bool root_vouches_for(const DeviceIdEntry& entry) {
  LoopBacking backing = loop_backing(entry.device);
  return !backing.is_loop || (backing.owner && *backing.owner == 0);
}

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
  if (length <= 0) return false;
  std::string kernel_name(target, static_cast<std::size_t>(length));
  kernel_name = kernel_name.substr(kernel_name.rfind('/') + 1);
  struct stat member;
  return stat((sysfs_block_path(*set_number) + "/slaves/" + kernel_name).c_str(), &member) == 0;
}

}  // namespace

VolumeMatches find_volume(bool by_uuid, const std::string& name, bool user_entry) {
  DeviceFilter accept;
  if (!user_entry) accept = root_vouches_for;
  VolumeMatches matches;
  matches.first = by_uuid ? device_by_uuid(name, accept) : device_by_label(name, accept);
  if (!matches.first) return matches;
  if (by_uuid) {
    const std::string& first = *matches.first;
    DeviceFilter another = [&](const DeviceIdEntry& entry) {
      return (!accept || accept(entry)) && (entry.device == first || !part_of(first, entry.device));
    };
    matches.second = second_device_with_uuid(name, another);
  } else {
    matches.second = second_device_with_label(name, accept);
  }
  return matches;
}

bool names_user_mount(const std::optional<std::string>& options) {
  std::optional<std::string> extra;
  return (parse_mount_options(options, extra) & (OPT_USER | OPT_USERS | OPT_OWNER)) != 0;
}

}  // namespace tarnwick
