#include "driver/attempt.h"

#include <strings.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/bind_flags.h"
#include "driver/diagnosis.h"
#include "driver/helpers.h"
#include "driver/listing.h"
#include "driver/options.h"
#include "driver/user_mount.h"
#include "fsid/probe.h"
#include "fsid/type_trial.h"
#include "loop/key_input.h"
#include "loop/loop_device.h"
#include "nfs/nfs_mount.h"
#include "support/caller_access.h"
#include "support/canonical_path.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/signal_mask.h"
#include "support/text.h"
#include "tables/mount_chain.h"
#include "tables/mount_table.h"
#include "tables/mtab_lock.h"
#include "tables/paths.h"

namespace tarnwick {

namespace {

// The kernel ignores the upper half of the flags when it holds this magic;
// very old kernels required it.
constexpr MountFlags MAGIC_MASK = 0xffff0000;
constexpr MountFlags MAGIC_VALUE = 0xC0ED0000;

// The "lo@<device>" type names the loop device in the type field.
constexpr std::string_view LOOP_TYPE_PREFIX = "lo@";

// Releases the attempt's loop binding once; a mount that failed must not
// leave its backing file bound.
void release_loop(LoopState& loop, bool& bound) {
  if (!bound) return;
  bound = false;
  if (loop.device) del_loop(*loop.device);
}

// The second call of a bind with per-mount flags, onto the mount just
// made; when the kernel refuses it, the bind is taken away again so that no
// mount with fewer restrictions than the record says is left. 0, or -1
// with errno set to the refusal.
int apply_bind_flags(const PinnedMount* pinned, const std::string& node, MountFlags flags) {
  UniqueFd mounted;
  std::string target = node;
  if (pinned != nullptr) {
    mounted = reopen_mounted_node(*pinned);
    if (!mounted) {
      errno = EINVAL;
      return -1;
    }
    target = descriptor_path(mounted.get());
  }
  if (remount_bind(target, flags) == 0) return 0;
  int refusal = errno;
  undo_mount(target);
  --mounts_done;
  errno = refusal;
  return -1;
}

}  // namespace

int setup_loop_for_mount(std::string& spec, std::optional<std::string>& type, MountFlags& flags,
                         LoopState& loop) {
  loop.device = val_loop;
  if (type && starts_with(*type, LOOP_TYPE_PREFIX)) {
    if (loop.device) error("%s", _("mount: loop device specified twice"));
    loop.device = type->substr(LOOP_TYPE_PREFIX.size());
    type = val_vfs;
  } else if (val_vfs) {
    if (type)
      error("%s", _("mount: type specified twice"));
    else
      type = val_vfs;
  }

  loop.in_use = (flags & OPT_LOOP) || loop.device || val_offset || val_encryption || val_keygen;
  loop.file = spec;
  if (!loop.in_use) return 0;
  flags |= OPT_LOOP;

  if (fake) {
    if (verbose) std::printf("%s", _("mount: skipping the setup of a loop device\n"));
    return 0;
  }

  // A caller who is not root gets no more of the backing file through the
  // loop device than the caller's own access allows: none when the caller
  // may not read it, read-only when the caller may not write it. The file
  // is opened once, as the caller, and that very descriptor is bound.
  std::optional<BackingFile> backing;
  if (restricted) {
    backing = open_backing_file_as_caller(loop.file, (flags & MS_RDONLY) != 0);
    if (!backing) {
      error(_("mount: %s: %s"), loop.file.c_str(), std::strerror(errno));
      return EXIT_FAIL;
    }
    if (backing->read_only) flags |= MS_RDONLY;
  }

  if (!loop.device || loop.device->empty()) {
    loop.device = first_free_loop_device();
    if (!loop.device) return EXIT_SYSERR;
  }
  if (verbose) std::printf(_("mount: going to use the loop device %s\n"), loop.device->c_str());

  std::int64_t offset = 0;
  if (val_offset) offset = static_cast<std::int64_t>(std::strtoull(val_offset->c_str(), nullptr, 0));

  if (val_keygen) {
    std::vector<std::string> arguments{loop.file};
    if (val_encryption) arguments.push_back(*val_encryption);
    pass_fd = start_key_generator(*val_keygen, arguments);
  }

  int read_only = (flags & MS_RDONLY) ? 1 : 0;
  int bound = backing ? set_loop_fd(*loop.device, std::move(*backing), loop.file, offset,
                                    val_encryption, pass_fd, read_only)
                      : set_loop(*loop.device, loop.file, offset, val_encryption, pass_fd, read_only);
  if (bound != 0) {
    if (verbose) std::printf("%s", _("mount: failed setting up loop device\n"));
    return EXIT_FAIL;
  }
  if (verbose > 1) std::printf("%s", _("mount: setup loop device successfully\n"));

  spec = *loop.device;
  if (read_only) flags |= MS_RDONLY;
  return 0;
}

int kernel_mount(MountCall& call) {
  MountFlags flags = call.flags;
  if ((flags & MAGIC_MASK) == 0) flags |= MAGIC_VALUE;
  int result = mount(call.spec.c_str(), call.node.c_str(),
                     call.type ? call.type->c_str() : nullptr, flags, call.data);
  if (result == 0) ++mounts_done;
  return result;
}

int mount_by_type(const std::string& spec, const std::string& node,
                  std::optional<std::string>& type, MountFlags flags, const void* data) {
  MountCall call{spec, node, std::nullopt, flags & KERNEL_FLAGS_MASK, data};

  if (type && strcasecmp(type->c_str(), "auto") == 0) type.reset();
  if (!type && (flags & (MS_BIND | MS_MOVE))) type = "none";

  if (!type && !(flags & MS_REMOUNT)) {
    type = guess_fs_type(spec);
    if (type && *type == "swap") {
      error(_("%s looks like swapspace - not mounted"), spec.c_str());
      type.reset();
      return 1;
    }
  }

  // A list "ext3,ext2" is tried in order; "nonfs,nosmbfs" is a negated list
  // for -a and listing and goes to the kernel as it stands.
  if (type && !starts_with(*type, "no") && type->find(',') != std::string::npos) {
    std::string list = *type;
    std::size_t start = 0;
    std::size_t comma;
    while ((comma = list.find(',', start)) != std::string::npos) {
      type = list.substr(start, comma - start);
      call.type = type;
      if (kernel_mount(call) == 0) return 0;
      start = comma + 1;
    }
    type = list.substr(start);
  }

  if (type || (flags & MS_REMOUNT)) {
    call.type = type;
    return kernel_mount(call);
  }
  return try_fs_types(kernel_mount, call, type);
}

void record_mount(const std::string& spec, const std::string& node, const std::string& type,
                  const std::string& options, MountFlags flags, int freq, int passno) {
  // A relative spec from fstab names a file relative to the caller's
  // working directory; a caller who is not root must not have it recorded
  // as some absolute path of the caller's choosing.
  bool as_written = restricted && !starts_with(spec, "/");
  MountEntry entry{as_written ? spec : canonical_path(spec), canonical_path(node), type, options,
                   freq, passno};
  if (verbose) print_mount_entry(entry);
  if (nomtab || !mtab_writable()) return;

  if (flags & MS_REMOUNT) {
    mtab_rewrite(entry.node, entry);
    return;
  }

  mtab_lock();
  MountTableStream stream = mount_table_open(MTAB_PATH, "a+");
  if (!stream.file) {
    error(_("mount: can't open %s: %s"), MTAB_PATH, std::strerror(errno));
  } else {
    if (mount_table_append(stream, entry) != 0 || mount_table_flush(stream) != 0)
      error(_("mount: error writing %s: %s"), MTAB_PATH, std::strerror(errno));
    mount_table_close(stream);
  }
  mtab_unlock();
}

int mount_attempt(const AttemptRequest& request, int ro_retry) {
  std::string spec = request.spec;
  std::string node = request.node;
  std::optional<std::string> type = request.type;
  std::optional<std::string> extra;
  MountFlags flags = parse_mount_options(request.options, extra);

  // "noauto" keeps an entry out of mount-all, silently.
  if (mount_all && (flags & OPT_NOAUTO)) return 0;

  std::optional<std::string> user_name;
  check_user_mount(spec, node, flags, user_name);
  // For a caller who is not root the kernel gets the mount point, and a
  // bind's source, only through descriptors opened as the caller; messages
  // and the record keep the names as given.
  PinnedMount pinned;
  if (restricted) {
    if (!pin_user_mount(spec, node, (flags & MS_BIND) != 0, pinned))
      exit_with_message(EXIT_USAGE, _("mount: only root can mount %s on %s"), spec.c_str(),
                        node.c_str());
    // Stacking mount upon mount would let a user hide what root mounted
    // there, and fill the table without bound.
    if (is_mount_point(pinned.node.get())) {
      error(_("mount: %s already mounted or %s busy"), spec.c_str(), node.c_str());
      report_already_mounted(spec, node);
      return EXIT_FAIL;
    }
  }
  std::string kernel_node = restricted ? pinned.kernel_node() : node;

  if (val_speed) set_cdrom_speed(spec);

  LoopState loop;
  if (!(flags & MS_REMOUNT)) {
    int status = setup_loop_for_mount(spec, type, flags, loop);
    if (status != 0) return status;
  }
  bool loop_bound = loop.in_use && !fake;

  int helper_status = 0;
  if (run_mount_helper(spec, node, type, flags, extra, helper_status)) {
    if (helper_status != 0) release_loop(loop, loop_bound);
    return helper_status;
  }

  const void* data = extra ? extra->c_str() : nullptr;
  int record_version = 0;
  while (true) {
    if (!fake) {
      int status = 0;
      if (type && *type == "nfs")
        status = prepare_nfs_mount(spec, node, flags, extra, data, record_version,
                                   request.in_background);
      else if (type && *type == "nfs4")
        status = prepare_nfs4_mount(spec, node, flags, extra, data, request.in_background);
      if (status != 0) {
        release_loop(loop, loop_bound);
        return status;
      }
    }

    // From the kernel call until /etc/mtab is updated nothing may stop the
    // program: a mount without its record would be left behind.
    mask_all_signals(SIG_BLOCK);
    const std::string& kernel_spec = (flags & MS_BIND) ? pinned.kernel_source(spec) : spec;
    int result =
        fake ? 0 : mount_by_type(kernel_spec, kernel_node, type, flags & KERNEL_FLAGS_MASK, data);
    if (result == 0 && !fake && bind_needs_remount(flags) &&
        apply_bind_flags(restricted ? &pinned : nullptr, node, flags) != 0)
      result = -1;
    if (result == 0) {
      if (loop.in_use) val_loop = loop.device;
      std::string recorded = rebuild_option_string(flags & RECORD_FLAGS_MASK, extra, user_name);
      record_mount(loop.in_use ? loop.file : spec, node, type.value_or("unknown"), recorded, flags,
                   request.freq, request.passno);
      mask_all_signals(SIG_UNBLOCK);
      return 0;
    }

    int saved_errno = errno;
    release_loop(loop, loop_bound);
    mask_all_signals(SIG_UNBLOCK);

    FailedMount failure{saved_errno, result, spec,    node, type, flags, loop.in_use,
                        ro_retry,    request};
    if (!type) {
      diagnose_mount_failure(failure);
      return EXIT_FAIL;
    }
    // The kernel may refuse the newer NFS record; the older one is tried
    // once.
    if (saved_errno != 0 && *type == "nfs" && record_version == 4) {
      if (verbose) std::printf("%s", _("mount: failed with nfs mount version 4, trying 3..\n"));
      record_version = 3;
      continue;
    }
    return diagnose_mount_failure(failure);
  }
}

}  // namespace tarnwick
