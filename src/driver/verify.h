// SPDX-License-Identifier: MIT
// mount --verify: reads an fstab and reports, entry by entry, what would go
// wrong when it is mounted, before the next boot finds out. It changes
// nothing: no mount, no record, no lock, no loop binding, no helper run;
// data options are offered to the kernel's own parser through a
// file-system context that is never created.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tables/mount_table.h"

namespace tarnwick {

struct VerifySettings {
  std::string fstab_path;          // /etc/fstab, or -T FILE
  int verbose = 0;                 // -v: entries that pass are listed too
  std::vector<std::string> names;  // only the entries with this node or spec; all when empty
  // The caller is not root: devices are not read and the kernel's option
  // parser is not asked (both need root); the report says so once.
  bool restricted = false;
};

// What a device name stands for, as far as the check needs it.
enum class PathKind { missing, directory, block_device, regular_file, other, unreadable };

// The one answer of the kernel's option parser for one item: absent when it
// took the item, otherwise its words ("tmpfs: Unknown parameter 'sise'") or,
// when it gave none, the system's error text.
using OptionRefusal = std::optional<std::string>;

// The questions the checks ask of the system. The command passes the real
// ones (system_verify_world); tests pass their own.
struct VerifyWorld {
  std::function<PathKind(const std::string& path)> path_kind;
  // True when the caller may read the file (a loop entry's backing file).
  std::function<bool(const std::string& path)> readable;
  // Every type name /proc/filesystems lists, nodev ones included; and
  // whether a type's source is a device (its line is not marked nodev).
  std::function<std::optional<bool>(const std::string& type)> kernel_type_needs_device;
  // True when /sbin/mount.<type> (or the helper of the type's first part)
  // exists.
  std::function<bool(const std::string& type)> has_helper;
  std::function<bool(const std::string& type)> probe_knows;
  // True when the kernel can load the type's module (its "fs-<type>" alias
  // in the running kernel's modules.alias).
  std::function<bool(const std::string& type)> kernel_can_load;
  // True when /sbin/fsck.<type> exists.
  std::function<bool(const std::string& type)> has_checker;
  // The devices that carry a LABEL=/UUID=/PARTUUID=/PARTLABEL= name: none,
  // one or two (the first two found), as a mount of an entry that is a user
  // entry (`user_entry`) or not would find them.
  std::function<std::vector<std::string>(const std::string& spec, bool user_entry)> volume_devices;
  // The type the device's signature names, or absent.
  std::function<std::optional<std::string>(const std::string& device)> probe;
  // Offers `key` (and `value`) to the kernel's parser of `type`; absent
  // when the kernel cannot be asked for this type (no context calls, a type
  // whose data the kernel reads whole).
  std::function<std::optional<OptionRefusal>(const std::string& type, const std::string& key,
                                             const std::optional<std::string>& value)>
      kernel_takes_option;
};

VerifyWorld system_verify_world();

// What one entry's check found.
struct VerifyProblem {
  bool error = true;    // false: a warning, which does not fail the check
  std::string message;  // without the line number and node
};

// The checks of one entry on its own (the duplicate mount point is the
// table's check).
std::vector<VerifyProblem> verify_entry(const MountEntry& entry, const VerifySettings& settings,
                                        VerifyWorld& world);

// Checks the table of `settings` and prints one line per problem on
// standard output, "LINE: NODE: message", the entries in file order, then
// the summary line. The exit status: 0 when there are no errors (warnings
// alone pass), EXIT_FAIL when there are.
int verify_fstab(const VerifySettings& settings, VerifyWorld& world);

}  // namespace tarnwick
