// SPDX-License-Identifier: MIT
#include "fsid/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fsid/superblocks.h"
#include "fsid/type_trial.h"
#include "support/handles.h"
#include "support/messages.h"

namespace tarnwick {

namespace {

constexpr std::uint64_t ISO_DESCRIPTORS = 32768;  // block 16 of 2048 bytes
constexpr int UDF_SPACING_SEARCH = 15;
constexpr int UDF_DESCRIPTORS = 63;

ProbeOutcome found(std::string_view type) { return {type, false, 0}; }
ProbeOutcome failed(const Window& window) { return {std::nullopt, true, window.error}; }

using StageTest = std::optional<std::string_view> (*)(Bytes);

struct StageRun {
  ProbeStage stage;
  StageTest test;
};

}  // namespace

bool probe_known_type(std::string_view type) {
  for (std::string_view known : PROBE_KNOWN_TYPES) {
    if (known == type) return true;
  }
  return false;
}

bool probe_can_name(std::string_view type) { return probe_known_type(type) || type == "vfat"; }

bool udf_walk(ByteSource& source) {
  Window block;
  int spacing = 0;
  for (int i = 1; i <= UDF_SPACING_SEARCH && spacing == 0; ++i) {
    block = read_window(source, ISO_DESCRIPTORS + std::uint64_t(i) * ISO_BLOCK, ISO_BLOCK);
    if (!block.complete) return false;
    if (byte_at(block.view(), 1) != 0) spacing = i;
  }
  if (spacing == 0) return false;
  for (int j = 1; j <= UDF_DESCRIPTORS; ++j) {
    if (j > 1) {
      block = read_window(source, ISO_DESCRIPTORS + std::uint64_t(j) * spacing * ISO_BLOCK,
                          ISO_BLOCK);
      if (!block.complete) return false;
    }
    if (bytes_are(block.view(), 1, "NSR0")) return true;
    if (!is_udf_vrs_identifier(block.view(), 1)) return false;
  }
  return false;
}

namespace {

// Stages A to L, in their order of old; their first read failure ends them.
ProbeOutcome probe_classic_stages(ByteSource& source, const ProbeEnvironment& environment) {
  // A device too short for the first window still gets the CD-ROM and swap
  // stages, which then report the short read.
  Window first = read_window(source, STAGE_BOOT_SECTOR.offset, STAGE_BOOT_SECTOR.length);
  if (first.complete) {
    if (auto type = match_boot_sector(first.view())) return found(*type);

    static constexpr StageRun middle[] = {
        {STAGE_SYSV, match_sysv}, {STAGE_EXT_MINIX, match_ext_minix}, {STAGE_HFS, match_hfs},
        {STAGE_ADFS, match_adfs}, {STAGE_UFS, match_ufs}, {STAGE_REISERFS_OLD, match_reiserfs},
        {STAGE_HPFS, match_hpfs}, {STAGE_JFS, match_jfs}};
    for (const StageRun& run : middle) {
      Window window = read_window(source, run.stage.offset, run.stage.length);
      if (!window.complete) return failed(window);
      std::optional<std::string_view> type = run.test(window.view());
      if (!type) continue;
      // Today's mke2fs writes ext4 features on an ext2-magic superblock; the
      // ext3 driver refuses them, so name the driver that can mount it.
      if (run.test == match_ext_minix && (*type == "ext2" || *type == "ext3") &&
          ext_beyond_ext3(window.view()) && environment.lists_fs_type("ext4") == 1)
        return found("ext4");
      return found(*type);
    }
  }

  Window cd = read_window(source, STAGE_ISO9660.offset, STAGE_ISO9660.length);
  if (!cd.complete) return failed(cd);
  if (bytes_are(cd.view(), 9, "CDROM")) return found("iso9660");
  if (bytes_are(cd.view(), 1, "CD001")) return found(udf_walk(source) ? "udf" : "iso9660");
  if (is_udf_vrs_identifier(cd.view(), 1)) return found("udf");

  Window late = read_window(source, STAGE_REISERFS.offset, STAGE_REISERFS.length);
  if (!late.complete) return failed(late);
  if (auto type = match_reiserfs(late.view())) return found(*type);

  std::size_t length = swap_window_length(environment.page_size);
  Window swap = read_window(source, 0, length);
  if (!swap.complete) return failed(swap);
  if (swap_signature_found(swap.view(), environment.page_size)) return found("swap");
  // Pages above 32768 bytes put the first signature beyond the window; it is
  // read on its own rather than left unchecked.
  if (environment.page_size > length) {
    Window tail = read_window(source, environment.page_size - 10, 10);
    if (tail.complete &&
        (bytes_are(tail.view(), 0, "SWAP-SPACE") || bytes_are(tail.view(), 0, "SWAPSPACE2")))
      return found("swap");
  }
  return {};
}

// The stages of today's file systems. Each stands on its own: a window that
// cannot be read whole is no match, and the next stage is still tried.
std::optional<std::string_view> probe_current_stages(ByteSource& source) {
  static constexpr StageRun current[] = {{STAGE_BTRFS, match_btrfs},
                                         {STAGE_SQUASHFS, match_squashfs},
                                         {STAGE_EROFS, match_erofs},
                                         {STAGE_F2FS, match_f2fs}};
  for (const StageRun& run : current) {
    Window window = read_window(source, run.stage.offset, run.stage.length);
    if (!window.complete) continue;
    if (std::optional<std::string_view> type = run.test(window.view())) return type;
  }
  return std::nullopt;
}

}  // namespace

ProbeOutcome probe_source(ByteSource& source, const ProbeEnvironment& environment) {
  ProbeOutcome classic = probe_classic_stages(source, environment);
  if (classic.type) return classic;
  // Reached also after a read failure of the classic stages: a small image
  // of a current format is named, and only an image that none of them names
  // is reported as before.
  if (std::optional<std::string_view> type = probe_current_stages(source)) return found(*type);
  return classic;
}

ProbeEnvironment system_probe_environment() {
  return {static_cast<std::size_t>(::getpagesize()), kernel_lists_fs_type};
}

std::optional<std::string> probe_fs_type(const std::string& device) {
  struct stat status;
  if (::stat(device.c_str(), &status) != 0) return std::nullopt;
  if (!S_ISBLK(status.st_mode) && !S_ISREG(status.st_mode)) return std::nullopt;
  UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;

  FdSource source(fd.get());
  ProbeOutcome outcome = probe_source(source, system_probe_environment());
  if (outcome.read_failed) {
    if (outcome.error != 0) {
      errno = outcome.error;
      report_system_error(device.c_str());
    } else {
      std::fputs(_("mount: error while guessing filesystem type\n"), stderr);
    }
    return std::nullopt;
  }
  if (!outcome.type) return std::nullopt;
  return std::string(*outcome.type);
}

std::optional<std::string> guess_fs_type(const std::string& device, int verbose) {
  std::optional<std::string> type = probe_fs_type(device);
  if (verbose) {
    std::printf(_("mount: you didn't specify a filesystem type for %s\n"), device.c_str());
    if (!type)
      std::printf(_("       I will try all types mentioned in %s or %s\n"), ETC_FILESYSTEMS,
                  PROC_FILESYSTEMS);
    else if (*type == "swap")
      std::printf("%s", _("       and it looks like this is swapspace\n"));
    else
      std::printf(_("       I will try type %s\n"), type->c_str());
  }
  return type;
}

}  // namespace tarnwick
