// SPDX-License-Identifier: MIT
#include "driver/detached_mount.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/bind_flags.h"
#include "driver/kernel_call.h"
#include "driver/kernel_words.h"
#include "driver/user_mount.h"
#include "support/child_wait.h"
#include "support/descriptor_passing.h"
#include "support/messages.h"

namespace tarnwick {

namespace {

constexpr std::string_view IDMAP_OPTION = "X-mount.idmap";
constexpr std::string_view SUBDIR_OPTION = "X-mount.subdir";

constexpr MountFlags ATIME_FLAGS = MS_NOATIME | MS_RELATIME | MS_STRICTATIME;

// -1 with errno `refusal` and the step named on the call.
int refuse(MountCall& call, std::string_view step, int refusal) {
  call.refused_step = std::string(step);
  errno = refusal;
  return -1;
}

// The descriptor path of `fd`: names the very object, for the calls that
// take no descriptor.
std::string descriptor_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// `subdir` below the root of the detached mount `tree`, opened without
// leaving it: no "..", absolute path or symbolic link may lead outside,
// and no link is followed at all (a link inside the file system may point
// anywhere once it is attached). Invalid with errno.
UniqueFd open_below(int tree, const std::string& subdir) {
  std::string relative = subdir;
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  if (relative.empty()) return UniqueFd(::fcntl(tree, F_DUPFD_CLOEXEC, 0));
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return UniqueFd(static_cast<int>(
      ::syscall(SYS_openat2, tree, relative.c_str(), &how, sizeof how)));
}

// What the child sent: the descriptor, or invalid with errno the error it
// sent (EIO when nothing came).
UniqueFd receive_result(int channel) {
  PassedDescriptor passed = receive_descriptor(channel);
  if (passed.code == 0 && passed.fd) return std::move(passed.fd);
  errno = passed.code == 0 ? EIO : passed.code;
  return UniqueFd();
}

// The subtree `subdir` of the detached mount `tree` cloned where the kernel
// will not clone from a detached mount (before Linux 6.15): a child in a
// private mount namespace of its own, whose mounts no one else sees or
// receives, attaches the tree on its copy of `node`, clones the
// subdirectory there and hands the clone back, detached. Invalid with errno.
UniqueFd clone_below_privately(int tree, const std::string& node, const std::string& subdir,
                               bool recursive) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return UniqueFd();
  UniqueFd parent_end(ends[0]);
  UniqueFd child_end(ends[1]);
  pid_t child = ::fork();
  if (child < 0) return UniqueFd();
  if (child == 0) {
    parent_end.reset();
    int error = 0;
    UniqueFd clone;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error = errno;
    } else {
      // Descriptors opened before unshare name the command's namespace;
      // the node is looked up again in the child's own.
      UniqueFd copy(::open(node.c_str(), O_PATH | O_CLOEXEC));
      UniqueFd below;
      if (!copy || attach_tree(tree, copy.get()) != 0 ||
          !(below = open_below(tree, subdir)) ||
          !(clone = clone_mount_tree(AT_FDCWD, descriptor_name(below.get()).c_str(), recursive)))
        error = errno;
    }
    send_descriptor(child_end.get(), error, clone.get());
    ::_exit(0);
  }
  child_end.reset();
  UniqueFd clone = receive_result(parent_end.get());
  int failure = errno;
  int status;
  wait_for_child(child, status);
  errno = failure;
  return clone;
}

// The step of owner, group and mode on the root of the attached mount
// `root` (a descriptor of it): 0, or -1 with errno and the step named.
int change_root(MountCall& call, int root) {
  const MountSteps& steps = *call.steps;
  struct stat info;
  if (::fstat(root, &info) != 0) return refuse(call, "X-mount.owner", errno);
  // A directory is changed through a descriptor of its own; any other root
  // (a bound file) through the descriptor's name, never by opening it.
  UniqueFd directory;
  if (S_ISDIR(info.st_mode)) {
    directory.reset(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return refuse(call, "X-mount.owner", errno);
  }
  if (steps.owner || steps.group) {
    uid_t owner = steps.owner ? static_cast<uid_t>(*steps.owner) : static_cast<uid_t>(-1);
    gid_t group = steps.group ? static_cast<gid_t>(*steps.group) : static_cast<gid_t>(-1);
    int done = directory ? ::fchown(directory.get(), owner, group)
                         : ::fchownat(root, "", owner, group, AT_EMPTY_PATH);
    if (done != 0) return refuse(call, steps.owner ? "X-mount.owner" : "X-mount.group", errno);
  }
  if (steps.mode) {
    mode_t mode = static_cast<mode_t>(*steps.mode);
    int done = directory ? ::fchmod(directory.get(), mode)
                         : ::chmod(descriptor_name(root).c_str(), mode);
    if (done != 0) return refuse(call, "X-mount.mode", errno);
  }
  return 0;
}

// True when `target` is the root of a mount of the very directory `tree`'s
// root is. mount(2) refuses to mount the same file system on the same
// mount point twice (EBUSY); move_mount would stack it. (A bind onto
// itself is allowed, by both.)
bool same_mount_again(int tree, int target) {
  struct stat below;
  struct stat above;
  return is_mount_point(target) && ::fstat(target, &below) == 0 && ::fstat(tree, &above) == 0 &&
         below.st_dev == above.st_dev && below.st_ino == above.st_ino;
}

// Takes the attached mount `tree` away again, errno kept.
void detach_again(int tree) {
  int refusal = errno;
  ::umount2(descriptor_name(tree).c_str(), MNT_DETACH);
  errno = refusal;
}

// Owner, group and mode without the new calls: mount(2), then the root
// through the mount point opened afresh. The mount is taken away again
// when the root cannot be changed.
int mount_then_change_root(MountCall& call) {
  if (mount_syscall(call) != 0) return -1;
  if (!call.steps->changes_root()) return 0;
  UniqueFd root(::open(call.node.c_str(), O_PATH | O_CLOEXEC));
  if (!root) return refuse(call, "X-mount.owner", errno);
  if (change_root(call, root.get()) == 0) return 0;
  int refusal = errno;
  ::umount2(call.node.c_str(), MNT_DETACH);
  errno = refusal;
  return -1;
}

// A remount with steps: the remount itself when it changes anything but
// the tree's attributes, then those on every mount below the mount point.
int remount_with_steps(MountCall& call, int target) {
  const MountSteps& steps = *call.steps;
  if (steps.user_namespace >= 0) return refuse(call, IDMAP_OPTION, EINVAL);
  if (!steps.subdir.empty()) return refuse(call, SUBDIR_OPTION, EINVAL);
  // A bind remount with no flag of its own would set the top mount's
  // flags to none; the "=recursive" words alone change only what they name.
  bool own_call = (call.flags & MS_BIND) == 0 || bind_mount_flags(call.flags) != 0 ||
                  steps.tree_word.empty();
  if (own_call && mount_syscall(call) != 0) return -1;
  if (!steps.tree_word.empty() &&
      change_mount_attributes(target, {steps.tree_set, steps.tree_clear}, true) != 0)
    return refuse(call, steps.tree_word, errno);
  if (steps.changes_root()) return change_root(call, target);
  return 0;
}

}  // namespace

AttributeChange bind_attribute_change(MountFlags flags) {
  AttributeChange change{mount_attributes_of(flags), 0};
  if (flags & ATIME_FLAGS) {
    change.clear |= MOUNT_ATTR__ATIME;
    if (flags & MS_STRICTATIME)
      change.set |= MOUNT_ATTR_STRICTATIME;
    else if (flags & MS_NOATIME)
      change.set |= MOUNT_ATTR_NOATIME;
    else
      change.set |= MOUNT_ATTR_RELATIME;
  }
  return change;
}

UniqueFd clone_mount_tree(int directory, const char* path, bool recursive) {
  unsigned flags = OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | (recursive ? AT_RECURSIVE : 0);
  if (*path == '\0') flags |= AT_EMPTY_PATH;
  return UniqueFd(::open_tree(directory, path, flags));
}

int change_mount_attributes(int tree, const AttributeChange& change, bool recursive) {
  mount_attr attributes{};
  attributes.attr_set = change.set;
  attributes.attr_clr = change.clear;
  return ::mount_setattr(tree, "", AT_EMPTY_PATH | (recursive ? AT_RECURSIVE : 0), &attributes,
                         sizeof attributes);
}

int mount_bind_detached(MountCall& call, bool& unavailable) {
  unavailable = false;
  auto missing = [](int refusal) { return refusal == ENOSYS || refusal == EPERM; };
  UniqueFd opened;
  int target = mount_point_descriptor(call, opened);
  if (target < 0) return -1;
  UniqueFd tree = clone_mount_tree(AT_FDCWD, call.spec.c_str(), (call.flags & MS_REC) != 0);
  if (!tree) {
    unavailable = missing(errno);
    return -1;
  }
  // Closing the descriptor of a tree never attached dissolves it: every
  // way out before the attach leaves nothing behind.
  if (change_mount_attributes(tree.get(), bind_attribute_change(call.flags), false) != 0) {
    unavailable = missing(errno);
    return -1;
  }
  if (attach_tree(tree.get(), target) != 0) return -1;
  call.made_detached = true;
  return 0;
}

std::string step_needing_new_calls(const MountSteps& steps) {
  if (steps.user_namespace >= 0) return std::string(IDMAP_OPTION);
  if (!steps.subdir.empty()) return std::string(SUBDIR_OPTION);
  return steps.tree_word;
}

int mount_with_steps(MountCall& call) {
  const MountSteps& steps = *call.steps;
  const std::string needed = step_needing_new_calls(steps);
  const bool recursive = (call.flags & MS_REC) != 0;

  // The mount point first, as mount(2) looks it up, following links.
  UniqueFd opened;
  int target = mount_point_descriptor(call, opened);
  if (target < 0) return -1;
  if (call.flags & MS_REMOUNT) return remount_with_steps(call, target);
  if (call.flags & MS_MOVE) return refuse(call, needed.empty() ? "X-mount.owner" : needed, EINVAL);

  UniqueFd tree;
  if (call.flags & MS_BIND) {
    tree = clone_mount_tree(AT_FDCWD, call.spec.c_str(), recursive);
    if (!tree) {
      if (errno != ENOSYS) return -1;
      if (!needed.empty()) return refuse(call, needed, ENOSYS);
      return mount_then_change_root(call);
    }
    AttributeChange flags = bind_attribute_change(call.flags);
    if (!flags.empty() && change_mount_attributes(tree.get(), flags, false) != 0) {
      if (errno == ENOSYS && needed.empty()) return mount_then_change_root(call);
      if (errno == ENOSYS) return refuse(call, needed, ENOSYS);
      return -1;
    }
  } else {
    std::optional<ContextMount> plan = plan_context_mount(call);
    if (!plan) {
      if (!needed.empty()) return refuse(call, needed, EOPNOTSUPP);
      return mount_then_change_root(call);
    }
    bool unavailable = false;
    tree = make_detached_mount(call, *plan, unavailable);
    if (unavailable) {
      if (!needed.empty()) return refuse(call, needed, ENOSYS);
      return mount_then_change_root(call);
    }
    if (!tree) return -1;
  }

  if (!steps.subdir.empty()) {
    UniqueFd below = open_below(tree.get(), steps.subdir);
    if (!below) return refuse(call, SUBDIR_OPTION, errno);
    UniqueFd subtree = clone_mount_tree(below.get(), "", recursive);
    if (!subtree && errno == EINVAL)
      subtree = clone_below_privately(tree.get(), call.node, steps.subdir, recursive);
    if (!subtree) return refuse(call, SUBDIR_OPTION, errno);
    tree = std::move(subtree);
  }
  if (!steps.tree_word.empty() &&
      change_mount_attributes(tree.get(), {steps.tree_set, steps.tree_clear}, true) != 0)
    return refuse(call, steps.tree_word, errno);
  if (steps.user_namespace >= 0) {
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_IDMAP;
    attributes.userns_fd = static_cast<unsigned>(steps.user_namespace);
    if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH | (recursive ? AT_RECURSIVE : 0),
                        &attributes, sizeof attributes) != 0)
      return refuse(call, IDMAP_OPTION, errno);
  }
  if ((call.flags & MS_BIND) == 0 && same_mount_again(tree.get(), target)) {
    errno = EBUSY;
    return -1;
  }
  if (attach_tree(tree.get(), target) != 0) return -1;
  if (steps.changes_root() && change_root(call, tree.get()) != 0) {
    detach_again(tree.get());
    return -1;
  }
  call.made_detached = true;
  return 0;
}

void report_refused_step(const MountCall& call, const std::string& node, int refusal) {
  const std::string& step = call.refused_step;
  if (refusal == ENOSYS) {
    error(_("mount: %s not supported by this kernel"), step.c_str());
  } else if (step == SUBDIR_OPTION && call.steps != nullptr &&
             (refusal == ENOENT || refusal == ENOTDIR)) {
    error(_("mount: %s: no directory %s in the file system"), node.c_str(),
          call.steps->subdir.c_str());
  } else if (step == SUBDIR_OPTION && call.steps != nullptr &&
             (refusal == EXDEV || refusal == ELOOP)) {
    error(_("mount: %s: %s leads out of the file system or through a symbolic link"),
          node.c_str(), call.steps->subdir.c_str());
  } else {
    error(_("mount: %s on %s refused: %s"), step.c_str(), node.c_str(),
          system_error_text(refusal));
  }
  report_kernel_lines(call.kernel_messages);
}

}  // namespace tarnwick
