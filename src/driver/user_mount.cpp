// SPDX-License-Identifier: MIT
// The rules for callers who are not root, and the already-mounted report
// that explains some of their refusals.
#include "driver/user_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "support/caller_access.h"
#include "support/exit_status.h"
#include "support/handles.h"
#include "support/messages.h"
#include "support/text.h"
#include "tables/mount_chain.h"
#include "tables/mount_info.h"
#include "tables/mount_table.h"
#include "tables/user_entry.h"

namespace tarnwick {

namespace {

struct statx describe(int fd) {
  struct statx info {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_MNT_ID,
            &info) != 0)
    info.stx_mask = 0;
  return info;
}

// Kernels before 5.8 do not say whether an object is a mount's root; there
// the kernel's table of mounts is asked for the object's path.
bool listed_as_mount_point(int fd) {
  char reached[PATH_MAX];
  ssize_t length = readlink(descriptor_path(fd).c_str(), reached, sizeof reached - 1);
  if (length < 0) return false;
  std::string path(reached, static_cast<std::size_t>(length));
  return find_mount_info([&](const MountInfo& mount) { return mount.point == path; }).has_value();
}

}  // namespace

std::optional<MountOutcome> check_user_mount(const CommandSettings& settings,
                                             MountTables& tables, const std::string& spec, const std::string& node,
                                             MountFlags& flags,
                                             std::optional<std::string>& user_name) {
  if (settings.restricted) {
    // "owner" lets the owner of the device node mount it as a "user" mount.
    if ((flags & OPT_OWNER) && caller_owns_device(spec)) flags |= OPT_USER;
    if (!(flags & (OPT_USER | OPT_USERS))) {
      if (report_already_mounted(tables, spec, node, settings.verbose))
        error("%s", _("mount failed"));
      else
        error(_("mount: only root can mount %s on %s"), spec.c_str(), node.c_str());
      flags &= ~OPT_OWNER;
      return MountOutcome::end_program(EXIT_USAGE);
    }
    if (flags & OPT_USER) user_name = caller_user_name();
  }
  flags &= ~OPT_OWNER;
  return std::nullopt;
}

std::string PinnedMount::kernel_node() const { return descriptor_path(node.get()); }

std::string PinnedMount::kernel_source(const std::string& spec) const {
  return source ? descriptor_path(source.get()) : spec;
}

bool pin_user_mount(const std::string& spec, const std::string& node, bool bind,
                    PinnedMount& pinned) {
  // The kernel follows symbolic links in both paths, as root. A caller who
  // may write to a directory on the way could swap a component for a link
  // to /etc, or to a directory only root may read, between any check and
  // the call; so each path is opened once, as the caller and through no
  // link at all, and the mount is made on exactly the objects opened. The
  // parent is held too: only through it can the new mount be reached again.
  CallerFsIdentity as_caller;
  std::optional<PathInDirectory> parent = open_parent_without_symlinks(node);
  if (!parent) return false;
  PinnedMount opened;
  opened.node_parent = std::move(parent->directory);
  opened.node_name = std::move(parent->name);
  opened.node = open_without_symlinks(opened.node_name, O_PATH, opened.node_parent.get());
  if (!opened.node) return false;
  if (bind) {
    opened.source = open_without_symlinks(spec, O_PATH);
    if (!opened.source) return false;
  }
  pinned = std::move(opened);
  return true;
}

bool is_mount_point(int fd) {
  struct statx info = describe(fd);
  if (info.stx_mask != 0 && (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return listed_as_mount_point(fd);
}

UniqueFd reopen_mounted_node(const PinnedMount& pinned) {
  // The lookup of a name crosses into whatever is mounted on it; the
  // result must be a mount's root other than the pinned node's own mount.
  UniqueFd top(openat(pinned.node_parent.get(), pinned.node_name.c_str(),
                      O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return top;
  struct statx below = describe(pinned.node.get());
  struct statx above = describe(top.get());
  bool known = (below.stx_mask & above.stx_mask & STATX_MNT_ID) != 0;
  if (!is_mount_point(top.get()) || (known && below.stx_mnt_id == above.stx_mnt_id))
    return UniqueFd();
  return top;
}

bool report_already_mounted(MountTables& tables, const std::optional<std::string>& spec,
                            const std::string& node, int verbose) {
  if (std::optional<MountEntry> entry = mtab_find_mounted(tables, node, verbose)) {
    error(_("mount: according to mtab, %s is already mounted on %s"), entry->spec.c_str(),
          entry->node.c_str());
    return true;
  }
  if (!spec || *spec == "none") return false;
  if (std::optional<MountEntry> entry = mtab_find_mounted(tables, *spec, verbose)) {
    error(_("mount: according to mtab, %s is mounted on %s"), spec->c_str(), entry->node.c_str());
    return true;
  }
  return false;
}

}  // namespace tarnwick
