// SPDX-License-Identifier: MIT
// Volume labels and UUIDs of ext2/ext3/ext4, XFS, OCFS, JFS, exFAT, FAT,
// btrfs, EROFS and F2FS volumes, read from their superblocks without
// writing anything.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "fsid/byte_source.h"
#include "fsid/bytes.h"

namespace tarnwick {

using Uuid = std::array<std::uint8_t, 16>;

struct VolumeId {
  // Bytes as stored (UTF-16 labels of exFAT and F2FS in UTF-8), no other
  // conversion; absent for a FAT or exFAT volume formatted without a label,
  // which is then found by its UUID only.
  std::optional<std::string> label;
  Uuid uuid{};  // on-disk order; built from the serial number on FAT and exFAT
};

// The label and UUID of the device's volume, or absent when it cannot be
// opened, is too short, or holds none of the known kinds. Prints nothing.
std::optional<VolumeId> read_volume_id(const std::string& device);

// The same over any byte source.
std::optional<VolumeId> read_volume_id_from(ByteSource& source);

// One 32-byte FAT directory entry: 0 when it is the volume label (set in
// `label`), 1 when it is not a label entry (keep looking), -1 to stop (end of
// directory, or a label entry with a cluster or a size).
int fat_label_entry(Bytes entry, std::optional<std::string>& label);

// Searches the root directory of a FAT12/16 or FAT32 volume whose boot sector
// (512 bytes) is given: 0 with `label` set when a label entry was found, -1
// otherwise (also on a read error or a malformed directory).
int fat16_root_label(ByteSource& source, Bytes boot_sector, std::optional<std::string>& label);
int fat32_root_label(ByteSource& source, Bytes boot_sector, std::optional<std::string>& label);

// One 32-byte exFAT directory entry: 0 when it is the volume label entry
// (its UTF-16 name of at most 11 units set in `label`), 1 when it is another
// entry (keep looking), -1 to stop (end of directory, or a label entry of no
// characters: the volume has no label).
int exfat_label_entry(Bytes entry, std::optional<std::string>& label);

// Searches the root directory of an exFAT volume whose boot sector is given,
// along its cluster chain: 0 with `label` set when the label entry was
// found, -1 otherwise (also on a read error or an impossible geometry).
int exfat_root_label(ByteSource& source, Bytes boot_sector, std::optional<std::string>& label);

// Removes every space (0x20) at the end of `text`; other white space stays.
void trim_trailing_blanks(std::string& text);

}  // namespace tarnwick
