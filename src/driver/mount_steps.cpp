// SPDX-License-Identifier: MIT
#include "driver/mount_steps.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <string_view>

#include "driver/fstab_only.h"
#include "driver/id_map.h"
#include "support/exit_status.h"
#include "support/messages.h"

namespace tarnwick {

namespace {

// Turns the root-only mount options into steps that are checked before anything is mounted. The
// parsed options are first searched for any such option; with none there is nothing to prepare,
// and a restricted caller is refused before a name is looked up or a namespace opened. Owner,
// group, mode and subdirectory are then converted one by one, and the ID map comes last because it
// alone needs a descriptor. An absent result lets the mount go on; a present one is a failure
// already reported.
constexpr std::uint64_t ID_LIMIT = std::uint64_t{1} << 32;

// The first of the options that only root may use, as written: empty
// when none was given.
std::string first_root_only_option(const ParsedOptions& options) {
  // The order of these tests, not the order on the command line, picks the option named in the
  // error: with both a mode and an ID map given, X-mount.idmap is reported.
  const FstabOnlyOptions& given = options.fstab_only;
  if (!given.idmap.empty()) return "X-mount.idmap";
  if (given.owner) return "X-mount.owner";
  if (given.group) return "X-mount.group";
  if (given.mode) return "X-mount.mode";
  if (given.subdir) return "X-mount.subdir";
  return options.tree.first;
}

}  // namespace

std::optional<unsigned> owner_id(const std::string& text, bool group) {
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // Ten digits hold every 32-bit ID and keep std::stoull from throwing on overflow. 4294967294
    // is the largest ID accepted; eleven digits are refused even when they are leading zeros.
    // All-digit text is never looked up as a name.
    if (text.size() > 10) return std::nullopt;
    std::uint64_t value = std::stoull(text);
    // -1 means "leave as it is" to fchown.
    if (value >= ID_LIMIT - 1) return std::nullopt;
    return static_cast<unsigned>(value);
  }
  if (group) {
    if (const struct group* found = getgrnam(text.c_str())) return found->gr_gid;
  } else {
    if (const passwd* found = getpwnam(text.c_str())) return found->pw_uid;
  }
  return std::nullopt;
}

std::optional<unsigned> root_mode(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return mount_point_mode(text);
}

std::optional<MountOutcome> prepare_mount_steps(const CommandSettings& settings,
                                                const ParsedOptions& options,
                                                PreparedSteps& prepared) {
  const FstabOnlyOptions& given = options.fstab_only;
  std::string root_only = first_root_only_option(options);
  if (root_only.empty()) return std::nullopt;
  // Each of them changes what the system shows of a file system (who owns
  // it, from where, with which restrictions below): root's alone to ask.
  if (settings.restricted) {
    error(_("mount: only root can use %s"), root_only.c_str());
    return MountOutcome::failed(EXIT_USAGE);
  }

  // Filled in place: a failure further down leaves the earlier steps set, so `prepared` is usable
  // only when the result is absent.
  MountSteps& steps = prepared.steps;
  if (given.owner) {
    steps.owner = owner_id(*given.owner, false);
    if (!steps.owner) {
      error(_("mount: X-mount.owner=%s: no such user"), given.owner->c_str());
      return MountOutcome::failed(EXIT_USAGE);
    }
  }
  if (given.group) {
    steps.group = owner_id(*given.group, true);
    if (!steps.group) {
      error(_("mount: X-mount.group=%s: no such group"), given.group->c_str());
      return MountOutcome::failed(EXIT_USAGE);
    }
  }
  if (given.mode) {
    steps.mode = root_mode(*given.mode);
    if (!steps.mode) {
      error(_("mount: bad X-mount.mode %s"), given.mode->c_str());
      return MountOutcome::failed(EXIT_USAGE);
    }
  }
  if (given.subdir) {
    if (given.subdir->empty()) {
      error("%s", _("mount: X-mount.subdir needs a directory"));
      return MountOutcome::failed(EXIT_USAGE);
    }
    steps.subdir = *given.subdir;
  }
  steps.tree_set = options.tree.set;
  steps.tree_clear = options.tree.clear;
  steps.tree_word = options.tree.first;

  if (given.idmap.empty()) return std::nullopt;
  IdMap map;
  for (const std::string& value : given.idmap) {
    // All values add to one map, so several X-mount.idmap options end in a single namespace.
    if (!add_id_map(value, map)) {
      error(_("mount: bad X-mount.idmap %s"), value.c_str());
      return MountOutcome::failed(EXIT_USAGE);
    }
  }
  // Under -f a malformed map has still been reported by now, but `steps.user_namespace` is left
  // unset.
  if (settings.fake) return std::nullopt;
  prepared.user_namespace = open_user_namespace(map);
  if (!prepared.user_namespace) {
    // errno must still be the one open_user_namespace left, so put no call that can change it
    // before these tests.
    if (!map.user_namespace_path.empty() && errno == EINVAL)
      error(_("mount: %s is not a user namespace"), map.user_namespace_path.c_str());
    else if (!map.user_namespace_path.empty())
      error(_("mount: %s: %s"), map.user_namespace_path.c_str(), system_error_text(errno));
    else
      error(_("mount: cannot make the user namespace of X-mount.idmap: %s"),
            system_error_text(errno));
    return MountOutcome::failed(EXIT_FAIL);
  }
  // Only borrowed: `prepared` owns the descriptor and must outlive every use of the steps.
  steps.user_namespace = prepared.user_namespace.get();
  return std::nullopt;
}

}  // namespace tarnwick
