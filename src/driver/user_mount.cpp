// The rules for callers who are not root, and the already-mounted report
// that explains some of their refusals.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "driver/attempt.h"
#include "driver/command_line.h"
#include "support/canonical_path.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/text.h"
#include "tables/mount_chain.h"

namespace tarnwick {

void check_user_mount(const std::string& spec, const std::string& node, MountFlags& flags,
                      std::optional<std::string>& user_name) {
  if (restricted) {
    // "owner" lets the owner of the device node mount it as a "user" mount.
    // Only nodes under /dev/ count: elsewhere the caller could own the path.
    if ((flags & OPT_OWNER) && starts_with(spec, "/dev/")) {
      struct stat info;
      if (stat(spec.c_str(), &info) == 0 && info.st_uid == getuid()) flags |= OPT_USER;
    }
    if (!(flags & (OPT_USER | OPT_USERS))) {
      if (report_already_mounted(spec, node) == 1)
        exit_with_message(EXIT_USAGE, "%s", _("mount failed"));
      exit_with_message(EXIT_USAGE, _("mount: only root can mount %s on %s"), spec.c_str(),
                        node.c_str());
    }
    if (flags & OPT_USER) user_name = caller_user_name();
  }
  flags &= ~OPT_OWNER;
}

std::string pin_user_mount_point(const std::string& spec, const std::string& node,
                                 UniqueFd& pinned) {
  // The kernel follows symbolic links in the mount point. A caller who may
  // write to a directory on the way to an fstab mount point could swap it
  // for a link to /etc and have root mount there; so the directory is
  // opened once, checked, and the mount goes onto exactly that directory.
  pinned.reset(open(node.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!pinned) return node;
  std::string handle = "/proc/self/fd/" + std::to_string(pinned.get());
  char reached[PATH_MAX];
  ssize_t length = readlink(handle.c_str(), reached, sizeof reached - 1);
  if (length < 0 || std::string(reached, static_cast<std::size_t>(length)) != canonical_path(node))
    exit_with_message(EXIT_USAGE, _("mount: only root can mount %s on %s"), spec.c_str(),
                      node.c_str());
  return handle;
}

int report_already_mounted(const std::optional<std::string>& spec, const std::string& node) {
  if (const MountEntry* entry = mtab_find_mounted(node)) {
    error(_("mount: according to mtab, %s is already mounted on %s"), entry->spec.c_str(),
          entry->node.c_str());
    return 1;
  }
  if (!spec || *spec == "none") return 0;
  if (const MountEntry* entry = mtab_find_mounted(*spec)) {
    error(_("mount: according to mtab, %s is mounted on %s"), spec->c_str(), entry->node.c_str());
    return 1;
  }
  return 0;
}

}  // namespace tarnwick
