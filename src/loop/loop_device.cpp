// SPDX-License-Identifier: MIT
#include "loop/loop_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "loop/encryption.h"
#include "loop/key_input.h"
#include "loop/loop_configure.h"
#include "loop/loop_ioctl.h"
#include "loop/loop_status.h"
#include "support/caller_access.h"
#include "support/handles.h"
#include "support/messages.h"

namespace tarnwick {

namespace {

constexpr const char* LOOP_NAME_PATTERNS[] = {"/dev/loop%d", "/dev/loop/%d"};
constexpr int LOOP_NUMBER_LIMIT = 256;
constexpr const char* LOOP_CONTROL = "/dev/loop-control";
// A device made through /dev/loop-control gets its node from devtmpfs or
// udev a moment later; this long is waited for it, in small steps.
constexpr int NODE_WAIT_STEPS = 40;
constexpr long NODE_WAIT_STEP_NS = 25'000'000;

std::string loop_device_name(const char* pattern, int number) {
  char name[32];
  std::snprintf(name, sizeof name, pattern, number);
  return name;
}

bool is_block_device(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISBLK(info.st_mode);
}

// A free device from /dev/loop-control (which makes one when all are bound),
// once its node is there; absent when the kernel offers none.
std::optional<std::string> loop_device_from_control(LoopIoctl loop_ioctl) {
  UniqueFd control(open(LOOP_CONTROL, O_RDWR | O_CLOEXEC));
  if (!control) return std::nullopt;
  int number = loop_ioctl(control.get(), LOOP_CTL_GET_FREE, nullptr);
  if (number < 0) return std::nullopt;
  std::string path = loop_device_name(LOOP_NAME_PATTERNS[0], number);
  for (int step = 0; step <= NODE_WAIT_STEPS; ++step) {
    if (is_block_device(path)) return path;
    struct timespec pause = {0, NODE_WAIT_STEP_NS};
    nanosleep(&pause, nullptr);
  }
  return std::nullopt;
}

// Keeps the key out of memory once the records are done with, whichever way
// set_loop ends.
template <typename Record>
class ScrubOnExit {
 public:
  explicit ScrubOnExit(Record& record) : record_(record) {}
  ScrubOnExit(const ScrubOnExit&) = delete;
  ScrubOnExit& operator=(const ScrubOnExit&) = delete;
  ~ScrubOnExit() { scrub_loop_status(record_); }

 private:
  Record& record_;
};

LoopResult report_bound(UniqueFd& device_fd, UniqueFd& handed_out, const std::string& device,
                        const std::string& file, std::int64_t offset, bool read_only,
                        int verbose) {
  handed_out = std::move(device_fd);
  if (verbose > 1)
    std::printf(_("set_loop(%s,%s,%" PRId64 "): success\n"), device.c_str(), file.c_str(), offset);
  return LoopResult::bound(read_only);
}

void print_crypto_refusal() { std::fputs(_("Error in crypto parameters, exiting\n"), stderr); }

void print_encryption_ignored(std::uint32_t type) {
  std::fprintf(stderr, _("The loop driver of this kernel ignores encryption type %u, exiting\n"), type);
}

// True when the kernel carries out the encryption type just set, which it
// shows by reporting the type back. Kernels whose loop driver has no
// transforms any more accept the type in the status records and drop it:
// the data would then reach the file in clear.
bool encryption_kept(LoopIoctl loop_ioctl, int device_fd, std::uint32_t type) {
  if (type == LOOP_CRYPT_NONE) return true;
  LoopStatus64 back;
  std::memset(&back, 0, sizeof back);
  ScrubOnExit scrub_back(back);
  if (loop_ioctl(device_fd, LOOP_GET_STATUS64, &back) == 0) return back.lo_encrypt_type == type;
  LoopStatusOld old_back;
  std::memset(&old_back, 0, sizeof old_back);
  ScrubOnExit scrub_old_back(old_back);
  if (loop_ioctl(device_fd, LOOP_GET_STATUS, &old_back) == 0)
    return static_cast<std::uint32_t>(old_back.lo_encrypt_type) == type;
  return false;
}

// The kernel's directory of a block device: /sys/dev/block/<major>:<minor>.
std::string sys_block_path(dev_t device) {
  char path[64];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(device), minor(device));
  return path;
}

// The first line of the driver's backing_file attribute, without its
// newline (and, as a C string, up to a NUL in it), at most 4095 bytes;
// absent when it cannot be read or is empty. Read through a descriptor into
// the stack: a stream would add a status call and a buffer on the heap.
std::optional<std::string> read_backing_name(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char name[4096];
  std::size_t have = 0;
  while (have < sizeof name - 1) {
    ssize_t got = read(fd.get(), name + have, sizeof name - 1 - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bool line_ends = std::memchr(name + have, '\n', static_cast<std::size_t>(got)) != nullptr;
    have += static_cast<std::size_t>(got);
    if (line_ends) break;
  }
  if (have == 0) return std::nullopt;
  std::string_view text(name, have);
  text = text.substr(0, std::min(text.find('\n'), text.find('\0')));
  return std::string(text);
}

}  // namespace

std::optional<std::string> first_free_loop_device(LoopIoctl loop_ioctl) {
  int existing = 0;
  int answered = 0;
  for (const char* pattern : LOOP_NAME_PATTERNS) {
    for (int number = 0; number < LOOP_NUMBER_LIMIT; ++number) {
      std::string path = loop_device_name(pattern, number);
      if (!is_block_device(path)) break;
      ++existing;
      UniqueFd device(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!device) continue;
      // Older kernels hand root the key of a bound device with its status.
      LoopStatusOld status;
      std::memset(&status, 0, sizeof status);
      ScrubOnExit scrub_status(status);
      if (loop_ioctl(device.get(), LOOP_GET_STATUS, &status) == 0) {
        ++answered;
      } else if (errno == ENXIO) {
        return path;
      }
    }
  }

  if (std::optional<std::string> made = loop_device_from_control(loop_ioctl)) return made;

  if (existing == 0) {
    error("%s", _("mount: could not find any device /dev/loop#"));
  } else if (answered == 0) {
    error("%s", _("mount: Could not find any loop device. Maybe this kernel does not know\n"
                  "       about the loop device? (If so, recompile or `modprobe loop'.)"));
  } else {
    error("%s", _("mount: could not find any free loop device"));
  }
  return std::nullopt;
}

std::optional<BackingFile> open_backing_file_as_caller(const std::string& file, bool read_only) {
  // No separate access() check: between a check and root's open the name
  // could be swapped for a link to a file only root may read.
  CallerFsIdentity as_caller;
  BackingFile backing;
  if (!read_only) {
    backing.fd.reset(open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (!backing.fd && errno != EACCES && errno != EPERM && errno != EROFS) return std::nullopt;
  }
  if (!backing.fd) {
    backing.fd.reset(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!backing.fd) return std::nullopt;
    backing.read_only = true;
  }
  return backing;
}

LoopResult set_loop(LoopIoctl loop_ioctl, std::string& device, const std::string& file,
                    const LoopBindOptions& options, bool read_only, UniqueFd& device_fd) {
  BackingFile backing;
  backing.read_only = read_only;
  backing.fd.reset(open(file.c_str(), (backing.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (!backing.fd && errno == EROFS && !backing.read_only) {
    backing.read_only = true;
    backing.fd.reset(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (!backing.fd) {
    report_system_error(file.c_str());
    return LoopResult::failed();
  }
  return set_loop_fd(loop_ioctl, device, std::move(backing), file, options, device_fd);
}

namespace {

// How often a binding to a device picked from the free ones moves on to the
// next free one when another program bound the device first (between the
// look that found it free and the binding).
constexpr int BUSY_DEVICE_RETRIES = 8;

// After a binding of `device` failed with EBUSY: when the device was picked
// from the free ones and tries are left, the next free device is picked and
// opened in its place (true); else false, with errno EBUSY again.
bool move_to_next_free_device(LoopIoctl loop_ioctl, const LoopBindOptions& options, int mode,
                              int& tries, std::string& device, UniqueFd& device_fd) {
  while (options.any_free_device && tries < BUSY_DEVICE_RETRIES) {
    ++tries;
    std::optional<std::string> next = first_free_loop_device(loop_ioctl);
    if (!next) break;
    UniqueFd opened(open(next->c_str(), mode | O_CLOEXEC));
    if (!opened) continue;
    device = std::move(*next);
    device_fd = std::move(opened);
    return true;
  }
  errno = EBUSY;
  return false;
}

}  // namespace

LoopResult set_loop_fd(LoopIoctl loop_ioctl, std::string& device, BackingFile backing,
                       const std::string& file, const LoopBindOptions& options,
                       UniqueFd& bound_device) {
  const std::int64_t offset = options.offset;
  int mode = backing.read_only ? O_RDONLY : O_RDWR;
  UniqueFd file_fd = std::move(backing.fd);
  UniqueFd device_fd(open(device.c_str(), mode | O_CLOEXEC));
  if (!device_fd) {
    report_system_error(device.c_str());
    return LoopResult::failed();
  }
  const bool read_only = mode == O_RDONLY;

  LoopStatus64 status;
  std::memset(&status, 0, sizeof status);
  ScrubOnExit scrub_status(status);
  copy_bounded(status.lo_file_name, file, sizeof status.lo_file_name);
  if (!parse_encryption(options.encryption, status).ok()) return LoopResult::failed();
  status.lo_offset = static_cast<std::uint64_t>(offset);
  status.lo_sizelimit = options.size_limit;
  if (options.autoclear) status.lo_flags |= LO_FLAGS_AUTOCLEAR;
  if (!check_size_limit(file_fd.get(), file, status.lo_offset, options.size_limit))
    return LoopResult::failed();

  if (!lock_memory()) return LoopResult::end_program(1);
  if (LoopResult key = read_loop_key(status, options.pass_fd); !key.ok()) return key;

  for (int tries = 0;;) {
    // Encrypted bindings keep the old calls: the status record is where the
    // kernel is asked for the transform, and read back to see it kept.
    if (status.lo_encrypt_type == LOOP_CRYPT_NONE) {
      if (configure_loop(loop_ioctl, device_fd.get(), file_fd.get(), status).ok())
        return report_bound(device_fd, bound_device, device, file, offset, read_only,
                            options.verbose);
      if (errno == EBUSY &&
          move_to_next_free_device(loop_ioctl, options, mode, tries, device, device_fd))
        continue;
      if (!configure_unknown(errno)) {
        report_system_error("ioctl: LOOP_CONFIGURE");
        return LoopResult::failed();
      }
    }
    if (loop_ioctl(device_fd.get(), LOOP_SET_FD,
                   reinterpret_cast<void*>(static_cast<std::intptr_t>(file_fd.get()))) == 0)
      break;
    if (errno == EBUSY &&
        move_to_next_free_device(loop_ioctl, options, mode, tries, device, device_fd))
      continue;
    report_system_error("ioctl: LOOP_SET_FD");
    return LoopResult::failed();
  }
  file_fd.reset();

  std::uint32_t type = status.lo_encrypt_type;
  bool ignored = false;
  if (loop_ioctl(device_fd.get(), LOOP_SET_STATUS64, &status) == 0) {
    if (encryption_kept(loop_ioctl, device_fd.get(), type))
      return report_bound(device_fd, bound_device, device, file, offset, read_only,
                          options.verbose);
    // Taken as the refusal it is: explained, then released.
    ignored = true;
    errno = EINVAL;
  }

  // Kernels without the 64-bit status call get the old record; a refused
  // cipher is explained from whichever /proc description the kernel has.
  int status64_errno = errno;
  LoopStatusOld old;
  std::memset(&old, 0, sizeof old);
  ScrubOnExit scrub_old(old);
  if (status64_errno == EINVAL && type == LOOP_CRYPT_CRYPTOAPI && !check_cipher_proc_crypto(status)) {
    print_crypto_refusal();
  } else if (ignored) {
    print_encryption_ignored(type);
  } else if (!loop_info_from_64(status, old).ok()) {
    errno = status64_errno;
    report_system_error("ioctl: LOOP_SET_STATUS64");
  } else if (loop_ioctl(device_fd.get(), LOOP_SET_STATUS, &old) == 0) {
    if (encryption_kept(loop_ioctl, device_fd.get(), type))
      return report_bound(device_fd, bound_device, device, file, offset, read_only,
                          options.verbose);
    if (type == LOOP_CRYPT_CRYPTOAPI && !check_cipher_proc_dir(old))
      print_crypto_refusal();
    else
      print_encryption_ignored(type);
  } else {
    int status_errno = errno;
    if (status_errno == EINVAL && type == LOOP_CRYPT_CRYPTOAPI && !check_cipher_proc_dir(old)) {
      print_crypto_refusal();
    } else {
      errno = status_errno;
      report_system_error("ioctl: LOOP_SET_STATUS");
    }
  }

  loop_ioctl(device_fd.get(), LOOP_CLR_FD, nullptr);
  return LoopResult::failed();
}

LoopBacking loop_backing(LoopIoctl loop_ioctl, const std::string& device) {
  LoopBacking backing;
  struct stat node;
  if (stat(device.c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) return backing;
  // The kernel's view of the device: a loop device has a "loop" directory,
  // a partition of one finds it beside its parent's.
  std::string base = sys_block_path(node.st_rdev);
  std::string name_file = base + "/loop/backing_file";
  struct stat probe;
  if (stat((base + "/loop").c_str(), &probe) != 0) {
    if (stat((base + "/partition").c_str(), &probe) != 0 ||
        stat((base + "/../loop").c_str(), &probe) != 0)
      return backing;
    name_file = base + "/../loop/backing_file";
  }
  backing.is_loop = true;

  // The name in sysfs is only the name the file had when it was bound; the
  // device and inode numbers the driver keeps say whether it is still that
  // file.
  UniqueFd device_fd(open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!device_fd) return backing;
  LoopStatus64 status;
  std::memset(&status, 0, sizeof status);
  ScrubOnExit scrub_status(status);
  if (loop_ioctl(device_fd.get(), LOOP_GET_STATUS64, &status) != 0) return backing;
  std::optional<std::string> file = read_backing_name(name_file);
  if (!file) return backing;
  struct stat bound;
  if (stat(file->c_str(), &bound) != 0 || bound.st_ino != status.lo_inode ||
      bound.st_dev != status.lo_device)
    return backing;
  backing.owner = bound.st_uid;
  return backing;
}

std::optional<FileIdentity> loop_backing_identity(LoopIoctl loop_ioctl, int device_fd) {
  LoopStatus64 status;
  std::memset(&status, 0, sizeof status);
  ScrubOnExit scrub_status(status);
  if (loop_ioctl(device_fd, LOOP_GET_STATUS64, &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<dev_t>(status.lo_device), static_cast<ino_t>(status.lo_inode)};
}

bool is_loop_device(const std::string& device) {
  struct stat node;
  if (stat(device.c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) return false;
  struct stat probe;
  return stat((sys_block_path(node.st_rdev) + "/loop").c_str(), &probe) == 0;
}

LoopRelease release_loop_device(LoopIoctl loop_ioctl, const std::string& device) {
  UniqueFd device_fd(open(device.c_str(), O_RDONLY | O_CLOEXEC));
  if (!device_fd) {
    std::fprintf(stderr, _("loop: can't delete device %s: %s\n"), device.c_str(), system_error_text(errno));
    return LoopRelease::failed;
  }
  if (loop_ioctl(device_fd.get(), LOOP_CLR_FD, nullptr) < 0) {
    if (errno == ENXIO) return LoopRelease::already_free;
    report_system_error("ioctl: LOOP_CLR_FD");
    return LoopRelease::failed;
  }
  return LoopRelease::released;
}

std::optional<LoopBinding> look_at_loop_binding(LoopIoctl loop_ioctl, const std::string& device) {
  LoopBinding binding;
  binding.device = device;
  binding.fd.reset(open(device.c_str(), O_RDONLY | O_CLOEXEC));
  if (!binding.fd) {
    std::fprintf(stderr, _("loop: can't delete device %s: %s\n"), device.c_str(),
                 system_error_text(errno));
    return std::nullopt;
  }
  LoopStatus64 status;
  std::memset(&status, 0, sizeof status);
  ScrubOnExit scrub_status(status);
  if (loop_ioctl(binding.fd.get(), LOOP_GET_STATUS64, &status) == 0) {
    binding.bound = true;
    binding.autoclear = (status.lo_flags & LO_FLAGS_AUTOCLEAR) != 0;
    binding.backing = {static_cast<dev_t>(status.lo_device), static_cast<ino_t>(status.lo_inode)};
  }
  if (!binding.bound || binding.autoclear) binding.fd.reset();
  return binding;
}

LoopRelease release_loop_binding(LoopIoctl loop_ioctl, LoopBinding& binding) {
  if (!binding.bound || binding.autoclear || !binding.fd) return LoopRelease::already_free;
  UniqueFd device_fd = std::move(binding.fd);
  LoopStatus64 status;
  std::memset(&status, 0, sizeof status);
  ScrubOnExit scrub_status(status);
  if (loop_ioctl(device_fd.get(), LOOP_GET_STATUS64, &status) != 0) return LoopRelease::already_free;
  FileIdentity now{static_cast<dev_t>(status.lo_device), static_cast<ino_t>(status.lo_inode)};
  if (now != binding.backing) return LoopRelease::already_free;
  if (loop_ioctl(device_fd.get(), LOOP_CLR_FD, nullptr) < 0) {
    if (errno == ENXIO) return LoopRelease::already_free;
    report_system_error("ioctl: LOOP_CLR_FD");
    return LoopRelease::failed;
  }
  return LoopRelease::released;
}

LoopResult del_loop(LoopIoctl loop_ioctl, const std::string& device, int verbose) {
  switch (release_loop_device(loop_ioctl, device)) {
    case LoopRelease::failed: return LoopResult::failed();
    case LoopRelease::already_free:
      // A mount's own binding is never free before the mount lets go of it.
      errno = ENXIO;
      report_system_error("ioctl: LOOP_CLR_FD");
      return LoopResult::failed();
    case LoopRelease::released: break;
  }
  if (verbose > 1) std::printf(_("del_loop(%s): success\n"), device.c_str());
  return LoopResult::done();
}

}  // namespace tarnwick
