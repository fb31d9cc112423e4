// SPDX-License-Identifier: MIT
// Finding the device that a LABEL=, UUID=, PARTUUID= or PARTLABEL= spec
// names, for a mount.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "loop/loop_ioctl.h"
#include "tables/user_entry.h"

namespace tarnwick {

// The forms of spec that name a device by what it carries: the volume's
// UUID or label, or the partition's own UUID or name in its disk's table.
enum class VolumeKind { uuid, label, partition_uuid, partition_label };

struct VolumeSpec {
  VolumeKind kind;
  std::string name;  // the text after the prefix
};

// The form of `spec`, or absent for a spec of none of these forms.
std::optional<VolumeSpec> volume_spec(const std::string& spec);

// "UUID", "label", "PARTUUID", "partition label" (untranslated; the callers
// translate): how a device was found, for the verbose report.
const char* volume_kind_word(VolumeKind kind);

// The verbose report of a name that two devices carry ("mount: the label %s
// occurs on both %s and %s\n" and the like), untranslated.
const char* volume_duplicate_report(VolumeKind kind);

// True when the name is well formed for its kind: a UUID text (the 36
// characters of a UUID, or the XXXX-XXXX serial of FAT and exFAT) or a
// PARTUUID text (a GUID, or the MBR form SSSSSSSS-NN); every label is.
bool volume_name_well_formed(const VolumeSpec& spec);

// The devices that carry a name: the first and, when there is one, the
// second (an ambiguous name is refused by the callers).
struct VolumeMatches {
  std::optional<std::string> first;
  std::optional<std::string> second;
};

// Looks the name up (it must be well formed). Unless `user_entry` holds (the
// fstab entry carries "user", "users" or "owner"), loop devices bound to a
// file that some user other than root owns, and their partitions, are not
// considered: that user chose what the volume calls itself, and a root
// entry must not be satisfied by it. The members of an md set do not count
// beside the set for a UUID. `loop_ioctl` asks the loop driver who backs a
// loop device.
VolumeMatches find_volume(const VolumeSpec& spec, bool user_entry, LoopIoctl loop_ioctl);

}  // namespace tarnwick
