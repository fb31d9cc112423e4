// SPDX-License-Identifier: MIT
#include "loop/loop_configure.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "loop/loop_ioctl.h"
#include "support/messages.h"

namespace tarnwick {

namespace {

// The loop driver rounds a size limit down to whole sectors; a limit that
// is not one would bind fewer bytes than asked for.
constexpr std::uint64_t SECTOR_BYTES = 512;

// The size of the backing file, or of the device when a device backs it.
bool backing_size(int file_fd, std::uint64_t& size) {
  struct stat info;
  if (fstat(file_fd, &info) != 0) return false;
  if (S_ISBLK(info.st_mode)) return ioctl(file_fd, BLKGETSIZE64, &size) == 0;
  size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

}  // namespace

LoopResult configure_loop(LoopIoctl loop_ioctl, int device_fd, int file_fd,
                          const LoopStatus64& status) {
  loop_config config;
  std::memset(&config, 0, sizeof config);
  config.fd = static_cast<std::uint32_t>(file_fd);
  config.info = status;
  int result = loop_ioctl(device_fd, LOOP_CONFIGURE, &config);
  int saved_errno = errno;
  explicit_bzero(&config, sizeof config);
  errno = saved_errno;
  return result < 0 ? LoopResult::failed() : LoopResult::done();
}

bool configure_unknown(int error) { return error == EINVAL || error == ENOTTY; }

bool check_size_limit(int file_fd, const std::string& file, std::uint64_t offset,
                      std::uint64_t size_limit) {
  if (size_limit == 0) return true;
  if (size_limit % SECTOR_BYTES != 0) {
    error(_("mount: %s: size limit %" PRIu64 " is not a multiple of 512 bytes"), file.c_str(),
          size_limit);
    return false;
  }
  std::uint64_t size = 0;
  if (!backing_size(file_fd, size)) {
    error(_("mount: %s: %s"), file.c_str(), system_error_text(errno));
    return false;
  }
  if (offset > size || size_limit > size - offset) {
    error(_("mount: %s: size limit %" PRIu64 " from offset %" PRIu64
            " goes beyond the end of the file (%" PRIu64 " bytes)"),
          file.c_str(), size_limit, offset, size);
    return false;
  }
  return true;
}

}  // namespace tarnwick
