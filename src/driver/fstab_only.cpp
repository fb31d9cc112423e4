// SPDX-License-Identifier: MIT
#include "driver/fstab_only.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/caller_access.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

constexpr std::string_view MKDIR = "X-mount.mkdir";
// The spelling of older fstab files: an annotation for other programs too.
constexpr std::string_view OLD_MKDIR = "x-mount.mkdir";

// The X-mount options that take a value, and where it goes.
struct ValuedOption {
  std::string_view prefix;
  std::optional<std::string> FstabOnlyOptions::*into;
};
constexpr ValuedOption valued_options[] = {
    {"X-mount.owner=", &FstabOnlyOptions::owner},
    {"X-mount.group=", &FstabOnlyOptions::group},
    {"X-mount.mode=", &FstabOnlyOptions::mode},
    {"X-mount.subdir=", &FstabOnlyOptions::subdir},
};
constexpr std::string_view IDMAP_PREFIX = "X-mount.idmap=";

// The text after "=" when `item` is `name` with a value, an empty text when
// it is `name` alone, absent for anything else.
std::optional<std::string> mkdir_value(std::string_view item, std::string_view name) {
  if (item == name) return std::string();
  if (starts_with(item, name) && item[name.size()] == '=')
    return std::string(item.substr(name.size() + 1));
  return std::nullopt;
}
constexpr unsigned DEFAULT_MOUNT_POINT_MODE = 0755;
constexpr unsigned MAX_MODE = 07777;

// Makes one directory with exactly `mode`: the command's own umask (033)
// would otherwise take bits away. 0 when made or already there, else errno.
int make_directory(const std::string& path, unsigned mode) {
  mode_t saved = ::umask(0);
  int made = ::mkdir(path.c_str(), static_cast<mode_t>(mode));
  int failure = made == 0 ? 0 : errno;
  ::umask(saved);
  return failure == EEXIST ? 0 : failure;
}

}  // namespace

bool take_fstab_only_option(std::string_view item, FstabOnlyOptions& into) {
  for (const ValuedOption& option : valued_options) {
    if (starts_with(item, option.prefix)) {
      into.*option.into = std::string(item.substr(option.prefix.size()));
      return true;
    }
  }
  if (starts_with(item, IDMAP_PREFIX)) {
    into.idmap.emplace_back(item.substr(IDMAP_PREFIX.size()));
    return true;
  }
  if (std::optional<std::string> old_mkdir = mkdir_value(item, OLD_MKDIR)) into.mkdir = old_mkdir;
  if (item == "nofail") {
    into.nofail = true;
  } else if (std::optional<std::string> mkdir = mkdir_value(item, MKDIR)) {
    into.mkdir = mkdir;
  } else if (starts_with(item, "x-")) {
    if (!into.annotations.empty()) into.annotations += ',';
    into.annotations += item;
  } else if (!starts_with(item, "X-") && !starts_with(item, "comment=")) {
    return false;
  }
  return true;
}

bool has_nofail(const std::optional<std::string>& options) {
  bool found = false;
  if (options) for_each_item(*options, ',', [&](std::string_view item) { found |= item == "nofail"; });
  return found;
}

MountOutcome skip_absent_device(const CommandSettings& settings, const std::string& spec) {
  if (settings.verbose) std::printf(_("mount: %s not present, skipped (nofail)\n"), spec.c_str());
  return MountOutcome::mounted(false);
}

std::optional<MountOutcome> skip_if_device_absent(const CommandSettings& settings,
                                                  const std::string& spec,
                                                  const FstabOnlyOptions& options) {
  // Only a path can be absent: "none", host:dir and //host/share name no
  // file of this system.
  if (!options.nofail || !starts_with(spec, "/")) return std::nullopt;
  // Looked for with the caller's rights: for a caller who is not root,
  // "absent" from a directory the caller may not search would tell what
  // only root may know (a directory the caller cannot search hides its
  // entries, present or not, and the mount goes on to say so itself).
  struct stat info;
  int found;
  int reason;
  {
    CallerFsIdentity as_caller;
    found = ::stat(spec.c_str(), &info);
    reason = errno;
  }
  if (found == 0 || (reason != ENOENT && reason != ENOTDIR)) return std::nullopt;
  return skip_absent_device(settings, spec);
}

std::optional<unsigned> mount_point_mode(const std::string& text) {
  if (text.empty()) return DEFAULT_MOUNT_POINT_MODE;
  unsigned mode = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '7') return std::nullopt;
    mode = mode * 8 + static_cast<unsigned>(digit - '0');
    // Checked after each digit, so the number cannot overflow: it never passes 4095 * 8 + 7. "755"
    // goes 7, 61, 493, which is 0755.
    if (mode > MAX_MODE) return std::nullopt;
  }
  return mode;
}

std::optional<MountOutcome> make_mount_point(const CommandSettings& settings,
                                             const std::string& node,
                                             const FstabOnlyOptions& options) {
  if (!options.mkdir) return std::nullopt;
  // Root's program would make directories wherever a caller's fstab entry
  // pointed; only root may ask for that.
  if (settings.restricted) {
    error("%s", _("mount: only root can use X-mount.mkdir"));
    return MountOutcome::failed(EXIT_USAGE);
  }
  std::optional<unsigned> mode = mount_point_mode(*options.mkdir);
  if (!mode) {
    error(_("mount: bad X-mount.mkdir mode %s"), options.mkdir->c_str());
    return MountOutcome::failed(EXIT_USAGE);
  }
  struct stat info;
  if (settings.fake || ::stat(node.c_str(), &info) == 0) return std::nullopt;

  // Each parent first, then the mount point itself.
  for (std::size_t end = node.find('/', 1);; end = node.find('/', end + 1)) {
    // The search starts at 1 to step over a leading slash. "/mnt/a/b" gives "/mnt", "/mnt/a" and,
    // once no slash is left, the whole path. Parents already there count as made and keep their
    // own mode.
    std::string path = node.substr(0, end);
    if (int failure = make_directory(path, *mode); failure != 0) {
      error(_("mount: %s: %s"), path.c_str(), std::strerror(failure));
      return MountOutcome::failed(EXIT_FAIL);
    }
    if (end == std::string::npos) return std::nullopt;
  }
}

}  // namespace tarnwick
