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

// The path the kernel gives the object `fd` is open on; empty when none.
std::string reached_path(int fd) {
  char reached[PATH_MAX];
  ssize_t length = readlink(descriptor_path(fd).c_str(), reached, sizeof reached - 1);
  return length < 0 ? std::string() : std::string(reached, static_cast<std::size_t>(length));
}

// Kernels before 5.8 do not say whether an object is a mount's root; there
// the kernel's table of mounts is asked for the object's path.
bool listed_as_mount_point(int fd) {
  std::string path = reached_path(fd);
  if (path.empty()) return false;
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

namespace {

// True when `top` is open on the root of a mount stacked right on the
// object `node` is open on: a mount's root, of another mount than the
// node's, and where the kernel says so, a child of the node's mount
// mounted where the node is.
bool stacked_on(int top, int node) {
  struct statx below = describe(node);
  struct statx above = describe(top);
  if (!is_mount_point(top)) return false;
  if ((below.stx_mask & above.stx_mask & STATX_MNT_ID) == 0) return true;
  if (below.stx_mnt_id == above.stx_mnt_id) return false;
  std::optional<MountInfo> mount = find_mount_info(
      [&](const MountInfo& info) { return info.mount_id == above.stx_mnt_id; });
  return mount && mount->parent_id == below.stx_mnt_id && mount->point == reached_path(node);
}

UniqueFd open_stacked(int parent, const std::string& name, int node) {
  UniqueFd top(openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (top && !stacked_on(top.get(), node)) top.reset();
  return top;
}

}  // namespace

UniqueFd reopen_mounted_node(const PinnedMount& pinned) {
  // The lookup of a name crosses into whatever is mounted on it. The name
  // in the pinned parent is where the node was; a caller may have renamed
  // it before the mount was made on it (a mount point itself cannot be
  // renamed, nor anything renamed over it, once the mount is there). Then
  // the node's own parent and present name lead to it.
  if (UniqueFd top = open_stacked(pinned.node_parent.get(), pinned.node_name, pinned.node.get()))
    return top;
  std::string path = reached_path(pinned.node.get());
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return UniqueFd();
  UniqueFd parent(openat(pinned.node.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return parent;
  return open_stacked(parent.get(), path.substr(slash + 1), pinned.node.get());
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
