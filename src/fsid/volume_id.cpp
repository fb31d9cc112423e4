// SPDX-License-Identifier: MIT
#include "fsid/volume_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>

#include "fsid/superblocks.h"
#include "support/handles.h"

namespace tarnwick {

namespace {

constexpr std::size_t FAT_ENTRY = 32;
constexpr std::size_t FAT_LABEL_LENGTH = 11;
// Bounds the FAT32 and exFAT root directory walks, a looping cluster chain
// included.
constexpr std::uint32_t FAT32_MAX_ENTRIES = 65535;
constexpr std::uint32_t FAT32_CLUSTER_MASK = 0x0FFFFFFF;
constexpr std::uint32_t FAT32_LAST_CLUSTER = 0x0FFFFFEF;

// exFAT boot sector and directory entries (Microsoft's exFAT description).
constexpr std::size_t EXFAT_FAT_OFFSET = 80;        // LE32, sectors
constexpr std::size_t EXFAT_HEAP_OFFSET = 88;       // LE32, sectors
constexpr std::size_t EXFAT_CLUSTER_COUNT = 92;     // LE32
constexpr std::size_t EXFAT_ROOT_CLUSTER = 96;      // LE32
constexpr std::size_t EXFAT_SERIAL = 100;           // LE32
constexpr std::size_t EXFAT_SECTOR_SHIFT = 108;     // 9 to 12
constexpr std::size_t EXFAT_CLUSTER_SHIFT = 109;    // sector + cluster shift at most 25
constexpr std::uint8_t EXFAT_LABEL_ENTRY = 0x83;
constexpr std::size_t EXFAT_LABEL_UNITS = 11;
// The highest cluster number the format allows; 0xFFFFFFF7 on are marks.
constexpr std::uint32_t EXFAT_LAST_CLUSTER = 0xFFFFFFF6;

// Superblocks of today's Linux file systems: where each is read, and where
// its label and UUID lie within it.
constexpr std::size_t BTRFS_WINDOW = 0x22B;  // up to the end of the label
constexpr std::size_t BTRFS_FSID = 0x20;
constexpr std::size_t BTRFS_LABEL = 0x12B;
constexpr std::size_t BTRFS_LABEL_SIZE = 256;
constexpr std::size_t EROFS_WINDOW = 80;
constexpr std::size_t EROFS_UUID = 48;
constexpr std::size_t EROFS_VOLUME_NAME = 64;
constexpr std::size_t EROFS_VOLUME_NAME_SIZE = 16;
constexpr std::size_t F2FS_UUID = 108;
constexpr std::size_t F2FS_VOLUME_NAME = 124;
constexpr std::size_t F2FS_VOLUME_NAME_UNITS = 512;
constexpr std::size_t F2FS_WINDOW = F2FS_VOLUME_NAME + 2 * F2FS_VOLUME_NAME_UNITS;
// The OCFS label field runs from 48 to 111 of its window; a longer recorded
// length is cut to the field.
constexpr std::size_t OCFS_LABEL_FIELD = 64;
// The older formats' windows: where each is read and how much of it.
constexpr std::uint64_t EXT_OFFSET = 1024;
constexpr std::size_t EXT_WINDOW = 228;
constexpr std::size_t BOOT_SECTOR = 512;
constexpr std::size_t XFS_WINDOW = 120;
constexpr std::size_t OCFS_WINDOW = 136;
constexpr std::uint64_t OCFS_VOLUME_OFFSET = 512;
constexpr std::size_t OCFS_VOLUME_WINDOW = 114;
constexpr std::uint64_t JFS_OFFSET = 32768;
constexpr std::size_t JFS_WINDOW = 168;
constexpr std::size_t LARGEST_CURRENT_WINDOW = std::max({BTRFS_WINDOW, EROFS_WINDOW, F2FS_WINDOW});

// The text of a fixed-size field that may lack a terminator: up to its first
// NUL, or the whole field.
std::string field_text(Bytes window, std::size_t at, std::size_t length) {
  Bytes field = bytes_from(window, at, length);
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return std::string(field.begin(), end);
}

Uuid uuid_at(Bytes window, std::size_t at) {
  Uuid uuid{};
  Bytes field = bytes_from(window, at, uuid.size());
  std::copy(field.begin(), field.end(), uuid.begin());
  return uuid;
}

// A FAT or exFAT volume has no UUID; its serial number stands in, most
// significant byte first, so that UUID=1234abcd-0000-... and UUID=1234-ABCD
// find serial 1234-ABCD.
Uuid uuid_from_serial(Bytes boot, std::size_t serial_at) {
  Uuid uuid{};
  for (std::size_t i = 0; i < 4; ++i) uuid[i] = static_cast<std::uint8_t>(byte_at(boot, serial_at + 3 - i));
  return uuid;
}

bool fat_boot_signature(Bytes boot) {
  return byte_at(boot, 510) == 0x55 && byte_at(boot, 511) == 0xAA &&
         (byte_at(boot, 21) & 0xF0) == 0xF0;
}

bool is_fat32(Bytes boot) {
  return fat_boot_signature(boot) && byte_at(boot, 22) == 0 && byte_at(boot, 23) == 0 &&
         byte_at(boot, 66) == 0x29 && bytes_are(boot, 82, "FAT32   ");
}

bool is_fat16(Bytes boot) {
  return fat_boot_signature(boot) && byte_at(boot, 38) == 0x29 &&
         (bytes_are(boot, 54, "FAT12   ") || bytes_are(boot, 54, "FAT16   ") ||
          bytes_are(boot, 54, "FAT     ") || bytes_are(boot, 54, std::string_view("\0\0\0\0\0\0\0\0", 8))) &&
         !bytes_are(boot, 82, "FAT32   ");
}

// The boot sector's own label field, unless it is one of the placeholders
// formatters write for "no label".
std::optional<std::string> boot_sector_label(Bytes boot, std::size_t at) {
  if (bytes_are(boot, at, "NO NAME    ") || bytes_are(boot, at, "           ") ||
      bytes_are(boot, at, std::string_view("\0\0\0\0\0\0\0\0", 8)))
    return std::nullopt;
  Bytes field = bytes_from(boot, at, FAT_LABEL_LENGTH);
  if (field.size() < FAT_LABEL_LENGTH) return std::nullopt;
  std::string label(field.begin(), field.end());
  trim_trailing_blanks(label);
  return label;
}

std::optional<VolumeId> fat_volume(ByteSource& source, Bytes boot, bool fat32) {
  std::optional<std::string> label;
  int found = fat32 ? fat32_root_label(source, boot, label) : fat16_root_label(source, boot, label);
  if (found != 0) label = boot_sector_label(boot, fat32 ? 71 : 43);
  // Without a label the volume is still entered: the serial number is how
  // fstab names an EFI system partition.
  return VolumeId{label, uuid_from_serial(boot, fat32 ? 67 : 39)};
}

std::optional<VolumeId> exfat_volume(ByteSource& source, Bytes boot) {
  std::optional<std::string> label;
  if (exfat_root_label(source, boot, label) != 0) label.reset();
  return VolumeId{label, uuid_from_serial(boot, EXFAT_SERIAL)};
}

// Reads exactly into.size() bytes at `offset` into the caller's buffer: the
// bytes read, or absent when fewer could be read (or the read failed). The
// probes below read their small fixed windows so, on the stack, instead of
// into a window of their own on the heap.
std::optional<Bytes> read_exact(ByteSource& source, std::uint64_t offset,
                                std::span<std::uint8_t> into) {
  if (source.read_at(offset, into) != static_cast<long long>(into.size())) return std::nullopt;
  return Bytes(into);
}

using EntryReader = int (*)(Bytes, std::optional<std::string>&);

// Examines the entry at `offset`: the reader's answer, or -1 when it cannot
// be read whole.
int examine_entry(ByteSource& source, std::uint64_t offset, EntryReader reader,
                  std::optional<std::string>& label) {
  std::array<std::uint8_t, FAT_ENTRY> buffer;
  std::optional<Bytes> entry = read_exact(source, offset, buffer);
  if (!entry) return -1;
  return reader(*entry, label);
}

// A root directory kept in a chain of clusters (FAT32, exFAT).
struct ClusterChain {
  std::uint64_t fat_start;     // byte offset of the FAT that is read
  std::uint64_t data_start;    // byte offset of cluster 2
  std::uint64_t cluster_size;  // bytes
  std::uint32_t first;         // first cluster, before masking
  std::uint32_t mask;          // the bits of a FAT entry that hold a cluster
  std::uint32_t last_valid;    // the highest valid cluster number
};

// Examines the entries of the chain in order, at most FAT32_MAX_ENTRIES of
// them: 0 when the reader found the label, -1 otherwise.
int walk_root_directory(ByteSource& source, const ClusterChain& chain, EntryReader reader,
                        std::optional<std::string>& label) {
  std::uint64_t entries_per_cluster = chain.cluster_size / FAT_ENTRY;
  // A cluster without room for one entry would let a looping chain be
  // followed for ever without the entry count ever growing.
  if (entries_per_cluster == 0) return -1;
  auto valid = [&chain](std::uint32_t c) { return c >= 2 && c <= chain.last_valid; };
  std::uint32_t cluster = chain.first & chain.mask;
  if (!valid(cluster)) return -1;
  std::uint32_t examined = 0;
  for (;;) {
    std::uint64_t base = chain.data_start + (std::uint64_t{cluster} - 2) * chain.cluster_size;
    for (std::uint64_t i = 0; i < entries_per_cluster; ++i) {
      if (examined++ >= FAT32_MAX_ENTRIES) return -1;
      int answer = examine_entry(source, base + i * FAT_ENTRY, reader, label);
      if (answer != 1) return answer;
    }
    std::array<std::uint8_t, 4> buffer;
    std::optional<Bytes> next = read_exact(source, chain.fat_start + 4 * std::uint64_t{cluster}, buffer);
    if (!next) return -1;
    cluster = le32(*next, 0) & chain.mask;
    if (!valid(cluster)) return -1;
  }
}

// The label and UUID of the current Linux formats, whose superblock starts
// with its magic at a fixed offset.
struct SuperblockKind {
  std::uint64_t offset;
  std::size_t length;
  std::optional<std::string_view> (*matches)(Bytes);
  VolumeId (*read)(Bytes);
};

constexpr SuperblockKind CURRENT_KINDS[] = {
    {STAGE_BTRFS.offset, BTRFS_WINDOW, match_btrfs,
     [](Bytes w) { return VolumeId{field_text(w, BTRFS_LABEL, BTRFS_LABEL_SIZE), uuid_at(w, BTRFS_FSID)}; }},
    {STAGE_EROFS.offset, EROFS_WINDOW, match_erofs,
     [](Bytes w) {
       return VolumeId{field_text(w, EROFS_VOLUME_NAME, EROFS_VOLUME_NAME_SIZE), uuid_at(w, EROFS_UUID)};
     }},
    {STAGE_F2FS.offset, F2FS_WINDOW, match_f2fs,
     [](Bytes w) {
       return VolumeId{utf16le_text(w, F2FS_VOLUME_NAME, F2FS_VOLUME_NAME_UNITS), uuid_at(w, F2FS_UUID)};
     }},
};

}  // namespace

void trim_trailing_blanks(std::string& text) {
  std::size_t end = text.find_last_not_of(' ');
  text.erase(end == std::string::npos ? 0 : end + 1);
}

int fat_label_entry(Bytes entry, std::optional<std::string>& label) {
  if (entry.size() < FAT_ENTRY) return -1;
  if (entry[0] == 0) return -1;
  if (entry[11] != 0x08 && entry[11] != 0x28) return 1;
  if (entry[0] == 0xE5) return 1;
  for (std::size_t i = 26; i < 32; ++i) {
    if (entry[i] != 0) return -1;
  }
  std::string name(entry.begin(), entry.begin() + FAT_LABEL_LENGTH);
  // The name field is blank-padded, but a NUL inside it still ends the text.
  name.erase(std::min(name.find('\0'), name.size()));
  trim_trailing_blanks(name);
  label = std::move(name);
  return 0;
}

int fat16_root_label(ByteSource& source, Bytes boot, std::optional<std::string>& label) {
  std::uint64_t bytes_per_sector = le16(boot, 11);
  std::uint64_t reserved = le16(boot, 14);
  std::uint64_t fats = byte_at(boot, 16);
  std::uint32_t root_entries = le16(boot, 17);
  std::uint64_t sectors_per_fat = le16(boot, 22);
  std::uint64_t root = bytes_per_sector * (reserved + fats * sectors_per_fat);
  for (std::uint32_t i = 0; i < root_entries; ++i) {
    int answer = examine_entry(source, root + std::uint64_t{i} * FAT_ENTRY, fat_label_entry, label);
    if (answer != 1) return answer;
  }
  return -1;
}

int fat32_root_label(ByteSource& source, Bytes boot, std::optional<std::string>& label) {
  std::uint32_t flags = byte_at(boot, 40);
  std::uint64_t active_fat = (flags & 0x80) != 0 ? (flags & 0x0F) : 0;
  std::uint64_t fats = byte_at(boot, 16);
  if (active_fat >= fats) return -1;
  std::uint64_t bytes_per_sector = le16(boot, 11);
  std::uint64_t reserved = le16(boot, 14);
  std::uint64_t sectors_per_fat = le32(boot, 36);
  ClusterChain chain{bytes_per_sector * (reserved + active_fat * sectors_per_fat),
                     bytes_per_sector * (reserved + fats * sectors_per_fat),
                     byte_at(boot, 13) * bytes_per_sector,
                     le32(boot, 44),
                     FAT32_CLUSTER_MASK,
                     FAT32_LAST_CLUSTER};
  return walk_root_directory(source, chain, fat_label_entry, label);
}

int exfat_label_entry(Bytes entry, std::optional<std::string>& label) {
  if (entry.size() < FAT_ENTRY || entry[0] == 0) return -1;
  if (entry[0] != EXFAT_LABEL_ENTRY) return 1;
  // The count is cut to the 11 units the entry has room for.
  std::size_t units = std::min<std::size_t>(entry[1], EXFAT_LABEL_UNITS);
  if (units == 0) return -1;
  label = utf16le_text(entry, 2, units);
  return 0;
}

int exfat_root_label(ByteSource& source, Bytes boot, std::optional<std::string>& label) {
  std::uint32_t sector_shift = byte_at(boot, EXFAT_SECTOR_SHIFT);
  std::uint32_t cluster_shift = byte_at(boot, EXFAT_CLUSTER_SHIFT);
  if (sector_shift < 9 || sector_shift > 12 || sector_shift + cluster_shift > 25) return -1;
  std::uint32_t clusters = le32(boot, EXFAT_CLUSTER_COUNT);
  if (clusters == 0) return -1;
  // Cluster numbers run from 2 to the cluster count plus 1.
  std::uint32_t last = std::min<std::uint64_t>(std::uint64_t{clusters} + 1, EXFAT_LAST_CLUSTER);
  ClusterChain chain{std::uint64_t{le32(boot, EXFAT_FAT_OFFSET)} << sector_shift,
                     std::uint64_t{le32(boot, EXFAT_HEAP_OFFSET)} << sector_shift,
                     std::uint64_t{1} << (sector_shift + cluster_shift),
                     le32(boot, EXFAT_ROOT_CLUSTER),
                     0xFFFFFFFF,
                     last};
  return walk_root_directory(source, chain, exfat_label_entry, label);
}

std::optional<VolumeId> read_volume_id_from(ByteSource& source) {
  // Each window is read once, into the stack: the ext superblock first (the
  // common case: one read per device), then the first sector, whose first
  // bytes XFS and OCFS are told by and which is the boot sector of FAT and
  // exFAT.
  std::array<std::uint8_t, EXT_WINDOW> ext_buffer;
  if (std::optional<Bytes> ext = read_exact(source, EXT_OFFSET, ext_buffer);
      ext && le16(*ext, 56) == 0xEF53)
    return VolumeId{field_text(*ext, 120, 16), uuid_at(*ext, 104)};

  std::array<std::uint8_t, BOOT_SECTOR> first_buffer;
  long long got = source.read_at(0, first_buffer);
  // What a read of the first `length` bytes alone would have given: those
  // bytes, when that many were read.
  auto first = [&](std::size_t length) -> std::optional<Bytes> {
    if (got < static_cast<long long>(length)) return std::nullopt;
    return Bytes(first_buffer).first(length);
  };

  if (std::optional<Bytes> xfs = first(XFS_WINDOW); xfs && bytes_are(*xfs, 0, "XFSB"))
    return VolumeId{field_text(*xfs, 108, 12), uuid_at(*xfs, 32)};

  if (std::optional<Bytes> ocfs = first(OCFS_WINDOW);
      ocfs && bytes_are(*ocfs, 8, std::string_view("OracleCFS\0", 10))) {
    std::array<std::uint8_t, OCFS_VOLUME_WINDOW> volume_buffer;
    if (std::optional<Bytes> volume = read_exact(source, OCFS_VOLUME_OFFSET, volume_buffer)) {
      std::size_t length = std::min<std::size_t>(le16(*volume, 112), OCFS_LABEL_FIELD);
      return VolumeId{field_text(*volume, 48, length), Uuid{}};
    }
  }

  std::array<std::uint8_t, JFS_WINDOW> jfs_buffer;
  if (std::optional<Bytes> jfs = read_exact(source, JFS_OFFSET, jfs_buffer);
      jfs && bytes_are(*jfs, 0, "JFS1")) {
    if (le32(*jfs, 4) == 1) return VolumeId{field_text(*jfs, 101, 11), Uuid{}};
    return VolumeId{field_text(*jfs, 152, 16), uuid_at(*jfs, 136)};
  }

  if (std::optional<Bytes> boot = first(BOOT_SECTOR)) {
    if (is_exfat_boot_sector(*boot)) return exfat_volume(source, *boot);
    if (is_fat32(*boot)) return fat_volume(source, *boot, true);
    if (is_fat16(*boot)) return fat_volume(source, *boot, false);
  }

  std::array<std::uint8_t, LARGEST_CURRENT_WINDOW> buffer;
  for (const SuperblockKind& kind : CURRENT_KINDS) {
    std::optional<Bytes> superblock =
        read_exact(source, kind.offset, std::span(buffer).first(kind.length));
    if (superblock && kind.matches(*superblock)) return kind.read(*superblock);
  }
  return std::nullopt;
}

std::optional<VolumeId> read_volume_id(const std::string& device) {
  // O_NONBLOCK: a name in /dev that turns out to be a FIFO or a terminal
  // must not hang the scan; block devices and files ignore it.
  UniqueFd fd(::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  FdSource source(fd.get());
  return read_volume_id_from(source);
}

}  // namespace tarnwick
