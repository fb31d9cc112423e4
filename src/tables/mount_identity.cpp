// SPDX-License-Identifier: MIT
#include "tables/mount_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/handles.h"
#include "tables/paths.h"

// Older C library headers lack what Linux 6.8 added; the numbers are the
// kernel's ABI, the same on every architecture for the new calls.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif
#ifndef __NR_statmount
#define __NR_statmount 457
#endif

namespace tarnwick {

namespace {

// The request of statmount(2), its first version, and the one result asked
// for: the mount's basic facts, among them the reusable ID at byte 56 of
// the answer (struct statmount).
struct StatmountRequest {
  // Set to sizeof the struct, 4 + 4 + 8 + 8 = 24 bytes, by which the kernel tells the request's
  // version.
  std::uint32_t size;
  std::uint32_t spare;
  std::uint64_t mnt_id;
  std::uint64_t param;
};
constexpr std::uint64_t STATMOUNT_MNT_BASIC = 0x2;
constexpr std::size_t STATMOUNT_MASK_AT = 8;
constexpr std::size_t STATMOUNT_OLD_ID_AT = 56;
// struct statmount without strings is 512 bytes; room for what a newer
// kernel adds.
constexpr std::size_t STATMOUNT_BUFFER = 1024;

// Only ENOENT counts as "no such mount"; every other failure, such as a kernel without the call,
// gives -1, so that callers don't take a mount for gone. `reusable` is set only when 1 is
// returned.
int kernel_ask_unique(std::uint64_t unique, std::uint64_t& reusable) {
  StatmountRequest request{sizeof(StatmountRequest), 0, unique, STATMOUNT_MNT_BASIC};
  alignas(8) unsigned char answer[STATMOUNT_BUFFER] = {};
  long result = syscall(__NR_statmount, &request, answer, sizeof answer, 0);
  if (result != 0) return errno == ENOENT ? 0 : -1;
  std::uint64_t mask;
  std::memcpy(&mask, answer + STATMOUNT_MASK_AT, sizeof mask);
  // The kernel marks in the answer's mask what it filled in; without this bit the ID's bytes would
  // just be the buffer's zeros.
  if ((mask & STATMOUNT_MNT_BASIC) == 0) return -1;
  // The reusable ID is 32 bits wide in the answer, and is widened to compare with mountinfo's.
  std::uint32_t old_id;
  std::memcpy(&old_id, answer + STATMOUNT_OLD_ID_AT, sizeof old_id);
  reusable = old_id;
  return 1;
}

std::optional<std::string> kernel_read_mountinfo() {
  UniqueFd fd(open(PROC_SELF_MOUNTINFO_PATH, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // A partial text is dropped: mounts missing from it would look unmounted.
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace

std::optional<MountId> mount_id_at(int directory, const char* path, bool root_only) {
  struct statx info {};
  int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (path[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(directory, path, flags, STATX_MNT_ID_UNIQUE, &info) != 0) return std::nullopt;
  // The attribute counts only where the attributes mask says the kernel reports it; otherwise the
  // path passes as a mount root.
  if (root_only && (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0)
    return std::nullopt;
  // Both kinds of ID come in the same field, so the result mask decides which one it holds.
  if ((info.stx_mask & STATX_MNT_ID_UNIQUE) != 0) return MountId{true, info.stx_mnt_id};
  if ((info.stx_mask & STATX_MNT_ID) != 0) return MountId{false, info.stx_mnt_id};
  return std::nullopt;
}

std::vector<MountInfo> parse_mount_infos(std::string_view text) {
  std::vector<MountInfo> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (std::optional<MountInfo> line = parse_mount_info_line(text.substr(0, end)))
      lines.push_back(std::move(*line));
    // For "a\nb", `end` is 1 and two bytes go, leaving "b"; that has no newline, so all of it goes
    // and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

MountsNow::MountsNow() : ask_unique(kernel_ask_unique), read_mountinfo(kernel_read_mountinfo) {}

const std::vector<MountInfo>& MountsNow::lines() {
  if (!read_) {
    // Set before the read, so a failed read isn't tried again and the answers stay consistent.
    read_ = true;
    if (std::optional<std::string> text = read_mountinfo()) {
      readable_ = true;
      lines_ = parse_mount_infos(*text);
    }
  }
  return lines_;
}

bool MountsNow::readable() {
  // Called for its effect: `readable_` means nothing until the read was tried.
  lines();
  return readable_;
}

std::optional<std::uint64_t> MountsNow::reusable_id(const MountId& id, const std::string& node,
                                                    const std::string& source) {
  if (id.unique) {
    std::uint64_t reusable = 0;
    // A unique ID is enough by itself; node and source aren't compared.
    if (ask_unique(id.value, reusable) == 1) return reusable;
    return std::nullopt;
  }
  for (const MountInfo& line : lines())
    if (line.mount_id == id.value && line.point == node && line.source == source)
      return line.mount_id;
  return std::nullopt;
}

bool MountsNow::exists(const MountId& id, const std::string& node, const std::string& source) {
  if (id.unique) {
    std::uint64_t reusable = 0;
    // Both 1 and -1 count as there; only a definite 0 means gone.
    return ask_unique(id.value, reusable) != 0;
  }
  // Has to come before the lookup, which finds nothing in an unreadable table and would report the
  // mount gone.
  if (!readable()) return true;
  return reusable_id(id, node, source).has_value();
}

}  // namespace tarnwick
