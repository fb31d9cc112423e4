// SPDX-License-Identifier: MIT
#include "driver/diagnosis.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/kernel_words.h"
#include "driver/user_mount.h"
#include "fsid/type_trial.h"
#include "support/exit_status.h"
#include "support/handles.h"
#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

// Follows symbolic links, and a failure leaves stat's errno in place; the ENOTDIR case below reads
// that errno straight after the call.
bool stat_ok(const std::string& path, struct stat& info) {
  return ::stat(path.c_str(), &info) == 0;
}

// False also when stat itself fails, so a missing or unreachable path counts as not a directory.
bool is_directory(const std::string& path) {
  struct stat info;
  return stat_ok(path, info) && S_ISDIR(info.st_mode);
}

// perror("mount") with the error of the failed call, whatever the checks
// before it did to errno.
void report_failed_call(int saved_errno) {
  errno = saved_errno;
  report_system_error("mount");
}

// A mistyped type name: the same name in lower case, or any "iso..." for
// iso9660, when the kernel knows that one.
void report_type_name_hints(const std::string& type) {
  // Folds a copy and counts the letters that changed: "EXT4" becomes "ext4" with three changes.
  // With no change the first hint would only repeat the name the kernel has just refused, so it
  // needs at least one.
  std::string lower = type;
  int changed = 0;
  for (char& c : lower) {
    // The cast to unsigned char matters: tolower is undefined for a negative char, which a byte
    // above 127 may be.
    char folded = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (folded != c) ++changed;
    c = folded;
  }
  if (changed > 0 && kernel_lists_fs_type(lower) == 1) {
    error(_("mount: probably you meant %s"), lower.c_str());
  } else if (starts_with(lower, "iso") && kernel_lists_fs_type("iso9660") == 1) {
    error("%s", _("mount: maybe you meant iso9660 ?"));
  }
}

// The size of a block device, when the kernel will tell it.
std::optional<unsigned long> block_device_sectors(const std::string& spec) {
  struct stat info;
  // The type is checked before the open, so a path that is not a block device is never opened
  // here.
  if (!stat_ok(spec, info) || !S_ISBLK(info.st_mode)) return std::nullopt;
  UniqueFd fd(::open(spec.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  unsigned long sectors = 0;
  // BLKGETSIZE counts in 512-byte units. Absent means the size could not be read, which stays
  // distinct from a size of 0, since 0 earns a hint of its own.
  if (::ioctl(fd.get(), BLKGETSIZE, &sectors) != 0) return std::nullopt;
  return sectors;
}

MountOutcome report_write_protected(const CommandSettings& settings, const FailedMount& failure) {
  const char* prefix = failure.loop_in_use ? "" : _("block device ");
  // Nothing is left to fall back on once the attempt was already read-only, by request or as the
  // retry. This test is what keeps the retry from being answered with another one.
  if (failure.ro_retry || (failure.flags & MS_RDONLY) != 0) {
    error(_("mount: cannot mount %s%s read-only"), prefix, failure.spec.c_str());
    return MountOutcome::failed(EXIT_FAIL);
  }
  if (settings.readwrite) {
    error(_("mount: %s%s is write-protected but explicit `-w' flag given"), prefix,
          failure.spec.c_str());
    return MountOutcome::failed(EXIT_FAIL);
  }
  // The loop step replaced the type by the one under the loop device; the
  // retry goes through the loop step again and needs the type as given.
  std::optional<std::string> type = failure.loop_in_use ? failure.requested_type : failure.type;
  // "guess" is not a type the retry can be given, so it goes back to no type at all.
  if (type && *type == "guess") type.reset();
  error(_("mount: %s%s is write-protected, mounting read-only"), prefix,
        failure.requested_spec.c_str());
  // The notice above and this answer name and carry what the retry starts from; the mount itself
  // is left to the caller.
  return MountOutcome::retry_read_only(std::move(type));
}

}  // namespace

std::optional<std::string> sector_count_hint(unsigned long sectors) {
  if (sectors == 0) {
    return std::string(
        "       (could this be the IDE device where you in fact use\n"
        "       ide-scsi so that sr0 or sda or so is needed?)");
  }
  if (sectors == 1 || sectors == 2) {
    return std::string(
        "       (aren't you trying to mount an extended partition,\n"
        "       instead of some logical partition inside?)");
  }
  return std::nullopt;
}

// Settles first the failures that have no errno to explain (no type, or a result from the type
// trial), then picks the message by the saved errno. The tables serve only the busy case.
MountOutcome diagnose_mount_failure(const CommandSettings& settings, MountTables& tables,
                                    const FailedMount& failure) {
  const std::string& spec = failure.spec;
  const std::string& node = failure.node;
  if (!failure.type) {
    if (settings.restricted) {
      error("%s", _("mount: I could not determine the filesystem type, and none was specified"));
    } else {
      error("%s", _("mount: you must specify the filesystem type"));
    }
    return MountOutcome::failed(EXIT_FAIL);
  }
  const std::string& type = *failure.type;
  // Any result but -1 means the failure was not that of the kernel call, so saved_errno and the
  // kernel's lines are left unused.
  if (failure.by_type_result != -1) {
    error("%s", _("mount: mount failed"));
    return MountOutcome::failed(EXIT_FAIL);
  }

  struct stat info;
  // The mount-all that meets the proc already mounted says nothing at all.
  bool silent = false;
  // Switches on the saved value because the stat calls in the cases below overwrite errno.
  switch (failure.saved_errno) {
    case EPERM:
      if (::geteuid() != 0) {
        error("%s", _("mount: must be superuser to use mount"));
      } else if (!is_directory(node)) {
        error(_("mount: mount point %s is not a directory"), node.c_str());
      } else {
        error("%s", _("mount: permission denied"));
      }
      break;
    case ENOENT:
      // The order tells the cases apart: lstat sees a dangling link where stat fails, so failing
      // lstat means no such name, and failing only stat means a link to nowhere. The device is
      // looked at once the mount point is found sound.
      if (::lstat(node.c_str(), &info) != 0) {
        error(_("mount: mount point %s does not exist"), node.c_str());
      } else if (!stat_ok(node, info)) {
        error(_("mount: mount point %s is a symbolic link to nowhere"), node.c_str());
      } else if (!stat_ok(spec, info)) {
        error(_("mount: special device %s does not exist"), spec.c_str());
      } else {
        report_failed_call(failure.saved_errno);
      }
      break;
    case EIO:
      error(_("mount: %s: can't read superblock"), spec.c_str());
      break;
    case ENXIO:
      error(_("mount: %s is not a valid block device"), spec.c_str());
      break;
    case ENOTBLK:
      // This call also fills `info`, which the two branches after it read.
      if (!stat_ok(spec, info)) {
        error(_("mount: %s is not a block device, and stat fails?"), spec.c_str());
      } else if (S_ISBLK(info.st_mode)) {
        error(_("mount: the kernel does not recognize %s as a block device\n"
                "       (maybe `insmod driver'?)"),
              spec.c_str());
      } else if (S_ISREG(info.st_mode)) {
        error(_("mount: %s is not a block device (maybe try `-o loop'?)"), spec.c_str());
      } else {
        error(_("mount: %s is not a block device"), spec.c_str());
      }
      break;
    case EBUSY:
      if ((failure.flags & MS_REMOUNT) != 0) {
        error(_("mount: %s is busy"), node.c_str());
      } else if (type == "proc" && node == "/proc") {
        // A readable /proc/version shows that proc really is mounted there; without it something
        // else keeps /proc busy.
        if (!stat_ok("/proc/version", info)) {
          error(_("mount: %s is busy"), node.c_str());
        } else if (!settings.mount_all || settings.verbose != 0) {
          error("%s", _("mount: proc already mounted"));
        } else {
          // Silences the messages only: the outcome is still failed(EXIT_FAIL).
          silent = true;
        }
      } else {
        error(_("mount: %s already mounted or %s busy"), spec.c_str(), node.c_str());
        report_already_mounted(tables, spec, node, settings.verbose);
      }
      break;
    case ENODEV: {
      int listed = kernel_lists_fs_type(type);
      // The lookup has more than two answers: 1 for listed, 0 for not listed, and anything else
      // leaves it open, so the next message names both possible causes.
      if (listed == 1 || type == "guess") {
        error(_("mount: %s: unknown device"), spec.c_str());
      } else if (listed != 0) {
        error(_("mount: %s has wrong device number or fs type %s not supported"), spec.c_str(),
              type.c_str());
      } else {
        error(_("mount: fs type %s not supported by kernel"), type.c_str());
        report_type_name_hints(type);
      }
      break;
    }
    case ENOTDIR:
      if (!is_directory(node)) {
        // The errno test must directly follow the failing stat_ok, as it reads what that call
        // left. It picks out a device path that runs through something that is not a directory.
        error(_("mount: mount point %s is not a directory"), node.c_str());
      } else if (!stat_ok(spec, info) && errno == ENOTDIR) {
        error(_("mount: special device %s does not exist\n"
                "       (a path prefix is not a directory)\n"),
              spec.c_str());
      } else {
        report_failed_call(failure.saved_errno);
      }
      break;
    case EINVAL:
      if ((failure.flags & MS_REMOUNT) != 0) {
        error(_("mount: %s not mounted already, or bad option"), node.c_str());
      } else {
        error(_("mount: wrong fs type, bad option, bad superblock on %s,\n"
                "       or too many mounted file systems"),
              spec.c_str());
        // Both steps may come back absent, and then no hint is printed. A device of 2 sectors gets
        // the extended partition hint; one of 2048 gets none.
        if (std::optional<unsigned long> sectors = block_device_sectors(spec)) {
          if (std::optional<std::string> hint = sector_count_hint(*sectors)) {
            error("%s", hint->c_str());
          }
        }
      }
      break;
    case EMFILE:
      error("%s", _("mount table full"));
      break;
    case EACCES:
    case EROFS: {
      // Returns from here, after printing the kernel's lines itself, because the outcome may be
      // the read-only retry and not the plain failure at the end.
      MountOutcome outcome = report_write_protected(settings, failure);
      report_kernel_lines(failure.kernel_lines);
      return outcome;
    }
    default:
      error("mount: %s", system_error_text(failure.saved_errno));
      break;
  }
  if (!silent) report_kernel_lines(failure.kernel_lines);
  return MountOutcome::failed(EXIT_FAIL);
}

}  // namespace tarnwick
