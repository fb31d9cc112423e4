// SPDX-License-Identifier: MIT
#include "driver/kernel_call.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>

#include "driver/bind_flags.h"
#include "driver/detached_mount.h"
#include "driver/kernel_words.h"
#include "driver/user_mount.h"
#include "support/handles.h"
#include "support/text.h"

namespace tarnwick {

namespace {

// The kernel ignores the upper half of the flags when it holds this magic;
// very old kernels required it.
constexpr MountFlags MAGIC_MASK = 0xffff0000;
constexpr MountFlags MAGIC_VALUE = 0xC0ED0000;

// fsconfig copies each key and string value with a limit of 256 bytes,
// the NUL included, and refuses anything longer with EINVAL; mount(2) takes
// a whole page of option text.
constexpr std::size_t FSCONFIG_STRING_BYTES = 255;

// The superblock flags the context takes as fsconfig flags.
struct SuperblockFlag {
  MountFlags flag;
  std::string_view key;
};
constexpr SuperblockFlag SUPERBLOCK_FLAGS[] = {
    {MS_RDONLY, "ro"},
    {MS_SYNCHRONOUS, "sync"},
    {MS_DIRSYNC, "dirsync"},
    {MS_LAZYTIME, "lazytime"},
    {MS_MANDLOCK, "mand"},
};

struct MountAttribute {
  MountFlags flag;
  unsigned attribute;
};
constexpr MountAttribute MOUNT_ATTRIBUTES[] = {
    {MS_RDONLY, MOUNT_ATTR_RDONLY},       {MS_NOSUID, MOUNT_ATTR_NOSUID},
    {MS_NODEV, MOUNT_ATTR_NODEV},         {MS_NOEXEC, MOUNT_ATTR_NOEXEC},
    {MS_NODIRATIME, MOUNT_ATTR_NODIRATIME}, {MS_NOSYMFOLLOW, MOUNT_ATTR_NOSYMFOLLOW},
};
constexpr MountFlags ATIME_FLAGS = MS_NOATIME | MS_RELATIME | MS_STRICTATIME;

// Types whose data the kernel reads as one piece: the SMB client takes a
// "sep=" item that changes the separator and doubled commas inside values.
constexpr std::string_view WHOLE_DATA_TYPES[] = {"cifs", "smb3"};

constexpr MountFlags context_flag_set() {
  MountFlags all = ATIME_FLAGS;
  for (const SuperblockFlag& row : SUPERBLOCK_FLAGS) all |= row.flag;
  for (const MountAttribute& row : MOUNT_ATTRIBUTES) all |= row.flag;
  return all;
}

// The access-time rule of mount(2): relatime unless noatime, and
// strictatime over both.
unsigned atime_attribute(MountFlags flags) {
  if (flags & MS_STRICTATIME) return MOUNT_ATTR_STRICTATIME;
  if (flags & MS_NOATIME) return MOUNT_ATTR_NOATIME;
  return MOUNT_ATTR_RELATIME;
}

// Set once fsopen has answered ENOSYS: the kernel will not grow the calls
// while this process runs, and the type trial would ask for each type.
bool context_calls_missing = false;

bool is_directory(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

// The steps after fsopen, on the context `context`: the new mount,
// detached, or invalid with errno, and call.option_refused set when an item
// was refused before the kernel tried to make the file system.
UniqueFd configure_context(MountCall& call, const ContextMount& plan, int context) {
  call.option_refused = true;
  if (fsconfig(context, FSCONFIG_SET_STRING, "source", call.spec.c_str(), 0) != 0)
    return UniqueFd();
  for (const ContextItem& item : plan.items) {
    int done = item.value ? fsconfig(context, FSCONFIG_SET_STRING, item.key.c_str(),
                                     item.value->c_str(), 0)
                          : fsconfig(context, FSCONFIG_SET_FLAG, item.key.c_str(), nullptr, 0);
    // A file system told to be sloppy (NFS's "sloppy") answers 1 for an
    // item it passed over: no refusal.
    if (done < 0) return UniqueFd();
  }
  for (std::string_view key : plan.superblock_flags)
    if (fsconfig(context, FSCONFIG_SET_FLAG, std::string(key).c_str(), nullptr, 0) != 0)
      return UniqueFd();
  call.option_refused = false;
  if (fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) return UniqueFd();
  return UniqueFd(fsmount(context, FSMOUNT_CLOEXEC, plan.mount_attributes));
}

}  // namespace

unsigned mount_attributes_of(MountFlags flags) {
  unsigned attributes = 0;
  for (const MountAttribute& row : MOUNT_ATTRIBUTES)
    if (flags & row.flag) attributes |= row.attribute;
  return attributes;
}

std::optional<ContextMount> plan_context_mount(const MountCall& call) {
  if (!call.type || call.binary_data || (call.flags & ~context_flag_set()) != 0)
    return std::nullopt;
  for (std::string_view whole : WHOLE_DATA_TYPES)
    if (*call.type == whole) return std::nullopt;
  if (call.spec.size() > FSCONFIG_STRING_BYTES) return std::nullopt;

  ContextMount plan;
  bool fits = true;
  if (call.data != nullptr) {
    for_each_item(static_cast<const char*>(call.data), ',', [&](std::string_view item) {
      std::size_t equals = item.find('=');
      ContextItem parsed{std::string(item.substr(0, equals)), std::nullopt};
      if (equals != std::string_view::npos) parsed.value = std::string(item.substr(equals + 1));
      if (parsed.key.size() > FSCONFIG_STRING_BYTES ||
          (parsed.value && parsed.value->size() > FSCONFIG_STRING_BYTES))
        fits = false;
      plan.items.push_back(std::move(parsed));
    });
  }
  if (!fits) return std::nullopt;
  for (const SuperblockFlag& row : SUPERBLOCK_FLAGS)
    if (call.flags & row.flag) plan.superblock_flags.push_back(row.key);
  plan.mount_attributes = mount_attributes_of(call.flags) | atime_attribute(call.flags);
  return plan;
}

int kernel_mount(MountCall& call) {
  call.kernel_messages.clear();
  call.option_refused = false;
  call.refused_step.clear();
  call.made_detached = false;
  if (call.steps != nullptr && call.steps->any()) return mount_with_steps(call);
  if (bind_needs_remount(call.flags)) {
    bool unavailable = false;
    int result = mount_bind_detached(call, unavailable);
    // Without the new calls the bind is made by mount(2) and its flags
    // set by a second call (the attempt's bind remount).
    if (!unavailable) return result;
    return mount_syscall(call);
  }
  std::optional<ContextMount> plan = plan_context_mount(call);
  if (!plan || context_calls_missing) return mount_syscall(call);

  // mount(2) looks the mount point up before anything else, following
  // symbolic links; so is it here, and a missing one is reported before a
  // wrong type or option.
  UniqueFd opened;
  int target = mount_point_descriptor(call, opened);
  if (target < 0) return -1;
  if (is_mount_point(target)) return mount_syscall(call);

  bool unavailable = false;
  UniqueFd mounted = make_detached_mount(call, *plan, unavailable);
  // A filter that refuses the new calls alone (EPERM) may still let
  // mount(2) through; where that is refused too it says so itself.
  if (unavailable) return mount_syscall(call);
  if (!mounted) return -1;
  return attach_tree(mounted.get(), target);
}

UniqueFd make_detached_mount(MountCall& call, const ContextMount& plan, bool& unavailable) {
  unavailable = context_calls_missing;
  if (unavailable) return UniqueFd();
  UniqueFd context(fsopen(call.type->c_str(), FSOPEN_CLOEXEC));
  if (!context) {
    if (errno == ENOSYS) context_calls_missing = true;
    unavailable = errno == ENOSYS || errno == EPERM;
    return context;
  }
  UniqueFd mounted = configure_context(call, plan, context.get());
  if (!mounted) {
    int refusal = errno;
    call.kernel_messages = read_kernel_lines(context.get());
    errno = refusal;
  }
  return mounted;
}

int mount_point_descriptor(const MountCall& call, UniqueFd& opened) {
  if (call.node_fd >= 0) return call.node_fd;
  opened.reset(::open(call.node.c_str(), O_PATH | O_CLOEXEC));
  return opened.get();
}

int attach_tree(int tree, int target) {
  if (move_mount(tree, "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0)
    return 0;
  // mount(2) says ENOTDIR when a directory would cover something else;
  // move_mount says EINVAL.
  if (errno == EINVAL && !is_directory(target)) errno = ENOTDIR;
  return -1;
}

int mount_syscall(MountCall& call) {
  MountFlags flags = call.flags;
  if ((flags & MAGIC_MASK) == 0) flags |= MAGIC_VALUE;
  return mount(call.spec.c_str(), call.node.c_str(), call.type ? call.type->c_str() : nullptr,
               flags, call.data);
}

}  // namespace tarnwick
