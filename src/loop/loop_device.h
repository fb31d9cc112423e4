// SPDX-License-Identifier: MIT
// Binding files to loop devices and releasing them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "loop/loop_ioctl.h"
#include "loop/loop_result.h"
#include "support/file_identity.h"
#include "support/handles.h"

namespace tarnwick {

// Path of the first unbound loop device among "/dev/loop%d" and then
// "/dev/loop/%d" (0 to 255 each); when none is free, one that
// /dev/loop-control hands out. Absent after printing why there is none.
// Every routine here reaches the driver through `loop_ioctl` (loop_ioctl.h).
std::optional<std::string> first_free_loop_device(LoopIoctl loop_ioctl);

// What set_loop needs besides the files: the encryption named by
// "encryption=", the descriptor the key comes from (-1: the terminal), how
// much to say (verbose above 1: the success line), how many bytes the
// device shows (0: up to the end of the file), and whether the kernel
// releases the binding by itself once the last descriptor on the device is
// closed (LO_FLAGS_AUTOCLEAR: so a mounted device is freed by its unmount).
struct LoopBindOptions {
  std::int64_t offset = 0;
  std::optional<std::string> encryption;
  int pass_fd = -1;
  int verbose = 0;
  std::uint64_t size_limit = 0;
  bool autoclear = false;
  // The device was picked from the free ones (first_free_loop_device), not
  // named: when another program binds it first, the next free one is taken.
  bool any_free_device = false;
};

// Binds `file` from byte `options.offset` to `device`, with the size limit,
// encryption and key of `options`: in one call (LOOP_CONFIGURE) where the
// kernel has it and nothing is encrypted, else with LOOP_SET_FD and the
// status calls. `read_only` asks for a read-only binding (a file on a
// read-only file system gets one anyway). With `options.any_free_device`, a
// device another program bound first is given up for the next free one,
// whose name `device` then holds. Returns bound, its `read_only` telling
// whether the binding is read-only, with `device_fd` holding the device
// open (an autoclear binding lasts while it or a mount does);
// failed after printing why, the device left unbound (an unusable
// encryption value, or a size limit that is not a whole number of sectors
// or reaches past the end of the file, fails before anything is bound); or
// end_program, the device unbound, with the status the program ends with:
// 1 when memory cannot be locked, or the status a failing key generator
// exited with.
LoopResult set_loop(LoopIoctl loop_ioctl, std::string& device, const std::string& file,
                    const LoopBindOptions& options, bool read_only, UniqueFd& device_fd);

// The file behind a binding, opened before the device is chosen.
struct BackingFile {
  UniqueFd fd;
  bool read_only = false;
};

// Opens `file` to back a loop device for a caller who is not root, with
// the caller's file-system identity: read-write unless `read_only` is asked,
// read-only when the caller may only read it (or its file system is
// read-only). Absent, errno set, when the caller may not even read it.
std::optional<BackingFile> open_backing_file_as_caller(const std::string& file, bool read_only);

// set_loop for a file already opened: binds `backing` (`file` is its name
// for the status record and messages), read-only when it was opened so.
// Same results as set_loop.
LoopResult set_loop_fd(LoopIoctl loop_ioctl, std::string& device, BackingFile backing,
                       const std::string& file, const LoopBindOptions& options,
                       UniqueFd& device_fd);

// What a block device has to do with the loop driver: not a loop device
// (nor a partition of one), or one bound to a file whose owner is known, or
// one whose backing file cannot be told for sure (unbound, the file renamed
// or deleted since, or the device unreadable).
struct LoopBacking {
  bool is_loop = false;
  std::optional<unsigned> owner;  // the backing file's owner, when known
};
LoopBacking loop_backing(LoopIoctl loop_ioctl, const std::string& device);

// The file the loop device open on `device_fd` is bound to, as the driver
// keeps it (lo_device and lo_inode); absent when it is bound to nothing or
// is no loop device.
std::optional<FileIdentity> loop_backing_identity(LoopIoctl loop_ioctl, int device_fd);

// True when `device` is a loop device itself: not a partition of one, not
// another block device.
bool is_loop_device(const std::string& device);

// How releasing a binding ended.
enum class LoopRelease {
  released,
  already_free,  // nothing was bound (the kernel may have released it itself)
  failed,        // reported: "loop: can't delete device %s: %s" or "ioctl: LOOP_CLR_FD: %s"
};
// Releases the binding of `device` (LOOP_CLR_FD). A device still open
// elsewhere is released by the kernel once it is last closed.
LoopRelease release_loop_device(LoopIoctl loop_ioctl, const std::string& device);

// A loop device's binding as an unmount finds it before its kernel call,
// so that what is released afterwards is that binding and no other.
struct LoopBinding {
  std::string device;
  bool bound = false;
  // The kernel lets this binding go by itself once the mount is gone
  // (LO_FLAGS_AUTOCLEAR): nothing is to be released for it.
  bool autoclear = false;
  FileIdentity backing;  // lo_device and lo_inode: the file bound
  // Held open from the look until the release, for a binding that is not
  // autoclear: while it is open the driver cannot bind the device anew, so
  // the release cannot reach a binding made after the look. Not held for an
  // autoclear binding, whose release by the kernel it would only delay.
  UniqueFd fd;
};

// Looks at the binding of `device` (LOOP_GET_STATUS64). Absent after
// "loop: can't delete device %s: %s" when the device does not open; `bound`
// false when nothing is bound to it.
std::optional<LoopBinding> look_at_loop_binding(LoopIoctl loop_ioctl, const std::string& device);

// Releases `binding`, looked at before the unmount, through the descriptor
// held since (LOOP_CLR_FD), and only while that descriptor still shows the
// same file bound: already_free when it no longer does (nothing is
// cleared), or when nothing was bound or the binding was autoclear (no call
// is made then).
LoopRelease release_loop_binding(LoopIoctl loop_ioctl, LoopBinding& binding);

// Releases the binding of `device`: done, or failed after printing why (a
// device found free included). With `verbose` above 1 a success is said on
// standard output.
LoopResult del_loop(LoopIoctl loop_ioctl, const std::string& device, int verbose);

}  // namespace tarnwick
