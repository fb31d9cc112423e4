// SPDX-License-Identifier: MIT
#include "fsid/superblocks.h"

namespace tarnwick {

namespace {

// ext2 superblock fields (offsets within the superblock at 1024).
constexpr std::size_t EXT_MAGIC = 56;
constexpr std::size_t EXT_FEATURE_COMPAT = 92;
constexpr std::size_t EXT_FEATURE_INCOMPAT = 96;
constexpr std::size_t EXT_FEATURE_RO_COMPAT = 100;
constexpr std::size_t EXT_JOURNAL_INUM = 224;
constexpr std::uint32_t EXT_COMPAT_HAS_JOURNAL = 0x04;
// What the ext3 driver knows: filetype, recover, journal_dev, meta_bg; and
// sparse_super, large_file, btree_dir.
constexpr std::uint32_t EXT3_INCOMPAT_KNOWN = 0x02 | 0x04 | 0x08 | 0x10;
constexpr std::uint32_t EXT3_RO_COMPAT_KNOWN = 0x01 | 0x02 | 0x04;

// Entries shorter than the eight-byte OEM field match as prefixes, so "IBM" also takes a field
// reading "IBM  3.3".
constexpr std::array<std::string_view, 9> FAT_OEM_NAMES = {
    "MSDOS", "MSWIN", "MTOOL", "IBM", "DRDOS", "mkdosfs", "kmkdosfs", "CH-FOR18", "mkfs.fat"};

// Magic numbers of linux/magic.h and of the formats' own descriptions.
constexpr std::string_view BTRFS_MAGIC = "_BHRfS_M";
constexpr std::size_t BTRFS_MAGIC_AT = 64;
constexpr std::uint32_t SQUASHFS_MAGIC = 0x73717368;  // "hsqs" as stored little-endian
constexpr std::size_t SQUASHFS_MAJOR_AT = 28;
constexpr std::uint32_t SQUASHFS_LAST_MAJOR = 4;
constexpr std::uint32_t EROFS_SUPER_MAGIC_V1 = 0xE0F5E1E2;
constexpr std::uint32_t F2FS_SUPER_MAGIC = 0xF2F52010;

// The returned view refers to the text of `type`, not to a copy; callers pass literals, so the
// name outlives the window it was matched in.
std::optional<std::string_view> named(bool matched, std::string_view type) {
  if (matched) return type;
  return std::nullopt;
}

}  // namespace

// Two conditions must hold: a listed OEM name at 3, and the type text, at 54 for FAT12 and FAT16
// but at 82 for FAT32, whose longer parameter block pushes it back.
bool fat_boot_sector_matches(Bytes w) {
  bool oem_known = false;
  for (std::string_view oem : FAT_OEM_NAMES) {
    if (bytes_are(w, 3, oem)) {
      oem_known = true;
      break;
    }
  }
  if (!oem_known) return false;
  return bytes_are(w, 54, "FAT12   ") || bytes_are(w, 54, "FAT16   ") ||
         bytes_are(w, 82, "FAT32   ");
}

std::optional<std::string_view> match_boot_sector(Bytes w) {
  if (le32(w, 572) == 0x012FD16D) return "xiafs";
  if (bytes_are(w, 0, "-rom1fs-")) return "romfs";
  if (bytes_are(w, 0, "XFSB")) return "xfs";
  if (bytes_are(w, 4, "QNX4FS")) return "qnx4";
  if (le32(w, 0) == 0x1BADFACE) return "bfs";
  if (bytes_are(w, 3, "NTFS")) return "ntfs";
  // The second constant is the first with its bytes reversed, for an image written in the other
  // byte order.
  if (le32(w, 0) == 0x28CD3D45 || le32(w, 0) == 0x453DCD28) return "cramfs";
  if (is_exfat_boot_sector(w)) return "exfat";
  return named(fat_boot_sector_matches(w), "vfat");
}

std::optional<std::string_view> match_sysv(Bytes w) {
  return named(le32(w, 504) == 0xFD187E20, "sysv");
}

std::optional<std::string_view> match_ext_minix(Bytes w) {
  // The ext magic must be tested before the minix one: offset 16, where minix keeps its magic,
  // holds the free inode count in ext2, and 4991 free inodes would read as 0x137F.
  std::uint32_t magic = le16(w, EXT_MAGIC);
  if (magic == 0xEF53 || magic == 0xEF51 || magic == 0x53EF) {
    // The flag alone is not enough: without a journal inode number the answer stays ext2. Reading
    // one byte suffices because 0x04 lies in the low byte of the little-endian field.
    bool journal = (byte_at(w, EXT_FEATURE_COMPAT) & EXT_COMPAT_HAS_JOURNAL) != 0 &&
                   le32(w, EXT_JOURNAL_INUM) != 0;
    return journal ? "ext3" : "ext2";
  }
  std::uint32_t minix = le16(w, 16);
  if (minix == 0x137F || minix == 0x138F || minix == 0x8F13 || minix == 0x2468 ||
      minix == 0x2478)
    return "minix";
  if (magic == 0x137D) return "ext";
  return named(le32(w, 0) == 0xA501FCF5, "vxfs");
}

bool is_exfat_boot_sector(Bytes w) { return bytes_are(w, 3, "EXFAT   "); }

std::optional<std::string_view> match_btrfs(Bytes w) {
  return named(bytes_are(w, BTRFS_MAGIC_AT, BTRFS_MAGIC), "btrfs");
}

std::optional<std::string_view> match_squashfs(Bytes w) {
  // Version 4 is little-endian only; versions 1 to 3 were written in the
  // byte order of the machine that made them.
  if (le32(w, 0) == SQUASHFS_MAGIC) {
    std::uint32_t major = le16(w, SQUASHFS_MAJOR_AT);
    return named(major >= 1 && major <= SQUASHFS_LAST_MAJOR, "squashfs");
  }
  // Here the bytes on disk run "sqsh", and a major of 3 is stored as 00 03. Major 4 is refused in
  // this order.
  std::uint32_t major = be16(w, SQUASHFS_MAJOR_AT);
  return named(be32(w, 0) == SQUASHFS_MAGIC && major >= 1 && major < SQUASHFS_LAST_MAJOR,
               "squashfs");
}

std::optional<std::string_view> match_erofs(Bytes w) {
  return named(le32(w, 0) == EROFS_SUPER_MAGIC_V1, "erofs");
}

std::optional<std::string_view> match_f2fs(Bytes w) {
  return named(le32(w, 0) == F2FS_SUPER_MAGIC, "f2fs");
}

bool ext_beyond_ext3(Bytes w) {
  // Any bit outside the known masks counts. The incompat mask is 0x1E, so the extents bit 0x40
  // survives the masking and gives true; probe_classic_stages then considers ext4.
  return (le32(w, EXT_FEATURE_INCOMPAT) & ~EXT3_INCOMPAT_KNOWN) != 0 ||
         (le32(w, EXT_FEATURE_RO_COMPAT) & ~EXT3_RO_COMPAT_KNOWN) != 0;
}

std::optional<std::string_view> match_hfs(Bytes w) {
  std::uint32_t block_size = be32(w, 20);
  // The two-byte magic is weak evidence by itself, so the allocation block size must also be a
  // nonzero multiple of 512.
  return named(be16(w, 0) == 0x4244 && block_size != 0 && block_size % 512 == 0, "hfs");
}

bool adfs_boot_checksum(Bytes w) {
  if (w.size() < 512) return false;
  // The running value is deliberately not reduced to 8 bits: a total above
  // 255 can never equal the stored byte, as on the original ADFS.
  std::uint32_t v = 0;
  // Each step folds the previous carry back in: 0xF0 plus 0x20 gives 0x110, which enters the next
  // step as 0x01 + 0x10.
  for (std::size_t i = 510; i >= 1; --i) v = (v >> 8) + (v & 0xFF) + w[i];
  return v == w[511];
}

std::optional<std::string_view> match_adfs(Bytes w) {
  std::uint32_t format = byte_at(w, 448);
  // A sector of zeros passes the checksum, since its sum and stored byte are both 0; the range
  // test on byte 448 is what rejects it.
  return named(adfs_boot_checksum(w) && format >= 8 && format <= 10, "adfs");
}

std::optional<std::string_view> match_ufs(Bytes w) {
  std::uint32_t magic = le32(w, 1372);
  return named(magic == 0x00011954 || magic == 0x54190100, "ufs");
}

std::optional<std::string_view> match_reiserfs(Bytes w) {
  return named(bytes_are(w, 52, "ReIsErFs") || bytes_are(w, 52, "ReIsEr2Fs"), "reiserfs");
}

std::optional<std::string_view> match_hpfs(Bytes w) {
  return named(le32(w, 0) == 0xF995E849, "hpfs");
}

std::optional<std::string_view> match_jfs(Bytes w) {
  return named(bytes_are(w, 0, "JFS1"), "jfs");
}

bool is_udf_vrs_identifier(Bytes w, std::size_t at) {
  for (std::string_view id : UDF_VRS_IDENTIFIERS) {
    if (bytes_are(w, at, id)) return true;
  }
  return false;
}

std::size_t swap_window_length(std::size_t page_size) {
  // The lower bound keeps the 4096 and 8192 signature places inside the window even with 4096-byte
  // pages. With 65536-byte pages the result is 32768, and the probe reads that page's signature
  // separately.
  return std::clamp<std::size_t>(page_size, 8192, 32768);
}

bool swap_signature_found(Bytes w, std::size_t page_size) {
  // The signature fills the last ten bytes of the first page, at 4086 for 4096. The fixed sizes
  // catch swap areas made with a page size other than the running one.
  for (std::size_t end : {page_size, std::size_t{4096}, std::size_t{8192}}) {
    // Checking for less than 10 keeps the unsigned subtraction below from wrapping; an end beyond
    // the window is skipped, not treated as failure.
    if (end < 10 || end > w.size()) continue;
    if (bytes_are(w, end - 10, "SWAP-SPACE") || bytes_are(w, end - 10, "SWAPSPACE2"))
      return true;
  }
  return false;
}

}  // namespace tarnwick
