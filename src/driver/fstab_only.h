// SPDX-License-Identifier: MIT
// The options an fstab of today carries for programs other than the kernel:
// "nofail" (a missing device is no failure), "x-..." annotations for other
// programs (kept in /etc/mtab and given to helper programs), "X-..." and
// "comment=..." notes (dropped), "X-mount.mkdir[=MODE]" (the mount point
// is created first; "x-mount.mkdir", its older spelling, is also kept as an
// annotation), and the X-mount options the new mount calls serve (idmap,
// owner, group, mode, subdir). None of them ever reaches the kernel's data
// string.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/outcome.h"
#include "driver/settings.h"

namespace tarnwick {

struct FstabOnlyOptions {
  bool nofail = false;
  // "X-mount.mkdir": the text after its "=", empty when it has none.
  std::optional<std::string> mkdir;
  // The "x-" items in the order met, joined by commas; recorded after the
  // extra options.
  std::string annotations;
  // The values of each "X-mount.idmap=", in the order met.
  std::vector<std::string> idmap;
  // "X-mount.owner=", "X-mount.group=", "X-mount.mode=", "X-mount.subdir=":
  // the last value given, absent unless given.
  std::optional<std::string> owner;
  std::optional<std::string> group;
  std::optional<std::string> mode;
  std::optional<std::string> subdir;
};

// True when `item` is an fstab-only option, which is then taken into
// `into`; false for any other item.
bool take_fstab_only_option(std::string_view item, FstabOnlyOptions& into);

// True when one of the items of `options` is "nofail". For the steps that
// meet the options before they are parsed (a LABEL= that names no device).
bool has_nofail(const std::optional<std::string>& options);

// The nofail skip: mounted(false) after, with -v, "mount: %s not present,
// skipped (nofail)" on standard output. For a spec the caller has found
// to name nothing.
MountOutcome skip_absent_device(const CommandSettings& settings, const std::string& spec);

// The skip for an attempt: when "nofail" was given and `spec` is a path
// that leads nowhere, what skip_absent_device answers; absent otherwise
// (the mount goes on, and any failure of it is reported as ever).
std::optional<MountOutcome> skip_if_device_absent(const CommandSettings& settings,
                                                  const std::string& spec,
                                                  const FstabOnlyOptions& options);

// The mode of "X-mount.mkdir=MODE": octal, at most 07777; 0755 for an empty
// text; absent when the text is not such a number.
std::optional<unsigned> mount_point_mode(const std::string& text);

// X-mount.mkdir before the mount: a missing `node` is made, with its missing
// parents, each with the mode asked for. Absent when the mount may go on
// (also when nothing was asked, or under -f, when nothing is made);
// otherwise the reported failure: EXIT_USAGE for a caller who is not root
// ("mount: only root can use X-mount.mkdir", nothing is made) or a bad
// mode, EXIT_FAIL when a directory could not be made.
std::optional<MountOutcome> make_mount_point(const CommandSettings& settings,
                                             const std::string& node,
                                             const FstabOnlyOptions& options);

}  // namespace tarnwick
