// SPDX-License-Identifier: MIT
// The signature table of the superblock probe: where each family of file
// systems keeps its superblock, how much of it is read, and the tests that
// name a type from those bytes. Every test takes the window that was read
// and looks at nothing outside it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fsid/bytes.h"

namespace tarnwick {

// A window of the device read by one stage of the probe, named by the
// family of file systems that keeps its superblock there.
struct ProbeStage {
  std::uint64_t offset;  // device offset of the window
  std::size_t length;    // bytes read
};

inline constexpr ProbeStage STAGE_BOOT_SECTOR{0, 576};
inline constexpr ProbeStage STAGE_SYSV{512, 512};
inline constexpr ProbeStage STAGE_EXT_MINIX{1024, 228};
inline constexpr ProbeStage STAGE_HFS{1024, 24};
inline constexpr ProbeStage STAGE_ADFS{3072, 512};
inline constexpr ProbeStage STAGE_UFS{8192, 1376};
inline constexpr ProbeStage STAGE_REISERFS_OLD{8192, 64};
inline constexpr ProbeStage STAGE_HPFS{8192, 8};
inline constexpr ProbeStage STAGE_JFS{32768, 168};
inline constexpr ProbeStage STAGE_ISO9660{32768, 2048};
inline constexpr ProbeStage STAGE_REISERFS{65536, 64};
// The swap stage starts at 0; its length depends on the page size.

// Stages for today's file systems, after the swap stage. A window that cannot be
// read whole only means no match here, so an image too short for an earlier
// window (an EROFS or squashfs image of a few KiB) is still named.
inline constexpr ProbeStage STAGE_BTRFS{65536, 72};    // primary superblock
inline constexpr ProbeStage STAGE_SQUASHFS{0, 30};     // magic and major version
inline constexpr ProbeStage STAGE_EROFS{1024, 4};      // magic of the superblock
inline constexpr ProbeStage STAGE_F2FS{1024, 4};       // magic of the superblock

// Names the probe can return, besides "vfat", which the type trial never
// tries; "ext4" is named only on kernels that list it.
inline constexpr std::array<std::string_view, 28> PROBE_KNOWN_TYPES = {
    "adfs",  "bfs",   "btrfs", "cramfs",   "erofs", "exfat", "ext",   "ext2",
    "ext3",  "ext4",  "f2fs",  "hfs",      "hpfs",  "iso9660", "jfs", "minix",
    "ntfs",  "qnx4",  "reiserfs", "romfs", "squashfs", "swap", "sysv", "udf",
    "ufs",   "vxfs",  "xfs",   "xiafs"};

// Volume-structure identifiers of ISO 9660 / ECMA-167 volume recognition.
inline constexpr std::array<std::string_view, 7> UDF_VRS_IDENTIFIERS = {
    "BEA01", "BOOT2", "CD001", "CDW02", "NSR02", "NSR03", "TEA01"};

// Block size of ISO 9660 volume descriptors and of the UDF recognition walk.
inline constexpr std::size_t ISO_BLOCK = 2048;

// Stage tests: the type named by the window of that stage, or absent.
// The boot sector: xiafs, romfs, xfs, qnx4, bfs, ntfs, cramfs, exfat, vfat.
std::optional<std::string_view> match_boot_sector(Bytes window);
std::optional<std::string_view> match_sysv(Bytes window);
// The superblock at 1024: "ext2"/"ext3" (see ext_beyond_ext3 for ext4),
// minix, ext, vxfs.
std::optional<std::string_view> match_ext_minix(Bytes window);
// One each: hfs, adfs, ufs, reiserfs (both places), hpfs, jfs.
std::optional<std::string_view> match_hfs(Bytes window);
std::optional<std::string_view> match_adfs(Bytes window);
std::optional<std::string_view> match_ufs(Bytes window);
std::optional<std::string_view> match_reiserfs(Bytes window);
std::optional<std::string_view> match_hpfs(Bytes window);
std::optional<std::string_view> match_jfs(Bytes window);

// The stages after the swap stage: btrfs ("_BHRfS_M" at 64 of the superblock at 64 KiB),
// squashfs ("hsqs" at 0 with a little-endian major version of 1 to 4, or
// "sqsh" with a big-endian one of 1 to 3), EROFS and F2FS (their magic
// numbers at 1024).
std::optional<std::string_view> match_btrfs(Bytes window);
std::optional<std::string_view> match_squashfs(Bytes window);
std::optional<std::string_view> match_erofs(Bytes window);
std::optional<std::string_view> match_f2fs(Bytes window);

// True for an exFAT boot sector: "EXFAT   " at 3. Tried before the FAT
// test, whose OEM names it shares a place with.
bool is_exfat_boot_sector(Bytes window);

// True when the ext/minix window of an ext2/ext3 superblock carries an
// incompatible or read-only-compatible feature that the ext3 driver refuses
// (extents, 64bit, flex_bg, huge_file, metadata_csum, ...).
bool ext_beyond_ext3(Bytes window);

// The FAT test of the boot-sector stage: a known OEM name (the formatters'
// of old and today's "mkfs.fat") and a FAT12/FAT16 type text at 54 or a
// FAT32 one at 82.
bool fat_boot_sector_matches(Bytes window);

// The ADFS boot block checksum over a 512-byte window: true when it holds.
bool adfs_boot_checksum(Bytes window);

// True when the 5 bytes at `at` are one of UDF_VRS_IDENTIFIERS.
bool is_udf_vrs_identifier(Bytes window, std::size_t at);

// Bytes read by the swap stage for this page size: the page, at least 8192
// and at most 32768.
std::size_t swap_window_length(std::size_t page_size);

// True when a swap signature ends at the page size, at 4096 or at 8192
// within the window; positions past its end are not looked at.
bool swap_signature_found(Bytes window, std::size_t page_size);

}  // namespace tarnwick
