// SPDX-License-Identifier: MIT
#include "fsid/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "fsid/superblocks.h"
#include "image_builder.h"

namespace tarnwick {
namespace {

using testing::Image;

// Every stage must be able to read its window, so "nothing found" needs at
// least 65536 + 64 bytes; the swap window is at most 32768 of them.
constexpr std::size_t ROOMY = 131072;

// Answers whether the kernel lists a type, 1 for yes and 0 for no. The probe asks before it says
// ext4: with the 0 of the next function, a journaled image with extents is called ext3.
int kernel_with_ext4(std::string_view type) { return type == "ext4" ? 1 : 0; }
int kernel_without_ext4(std::string_view) { return 0; }

// These two markers are compared by address in the test body, so a case must use the constant
// itself; a literal with the same text would be taken for a type name.
constexpr char FAILS[] = "<read failure>";
constexpr char NOTHING[] = "<nothing>";

// Cases that leave out the last two members get 4096-byte pages and a kernel that lists ext4.
struct ProbeCase {
  const char* name;
  // A builder instead of an image, so the table holds no image data and each image is made when
  // its case runs.
  std::function<Image()> build;
  const char* expected;  // a type, NOTHING or FAILS
  std::size_t page_size = 4096;
  int (*lists)(std::string_view) = kernel_with_ext4;
};

// GoogleTest finds this overload by argument lookup and prints the case name for a failing
// parameter instead of the raw bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

// The type text sits at 54 for FAT12 and FAT16 and at 82 for FAT32, so the offset is passed in.
// "FAT32" at 54 is not accepted, and neither is a known OEM name without a type text.
Image fat_boot(std::string_view oem, std::size_t type_at, std::string_view type_text) {
  Image image(ROOMY);
  image.text(3, oem).text(type_at, type_text);
  return image;
}

// The ext2 superblock at 1024: magic, compat (has_journal), incompat,
// ro_compat, journal inode.
Image ext(std::uint32_t magic, std::uint8_t compat, std::uint32_t incompat, std::uint32_t ro_compat,
          std::uint32_t journal_inode) {
  // ext3 needs both the journal bit 0x4 in compat and a journal inode that is not zero; either one
  // alone is still ext2. A feature bit beyond those ext3 knows, such as incompat 0x40 or ro_compat
  // 0x8, makes it ext4, with or without a journal.
  Image image(ROOMY);
  image.le16(1024 + 56, magic).byte(1024 + 92, compat).le32(1024 + 96, incompat);
  image.le32(1024 + 100, ro_compat).le32(1024 + 224, journal_inode);
  return image;
}

// ISO 9660 descriptors from block 16 on, `spacing` blocks of 2048 apart.
Image iso(std::initializer_list<std::string_view> descriptors, std::size_t spacing = 1) {
  Image image(ROOMY * 2);
  std::size_t at = 32768;
  for (std::string_view id : descriptors) {
    // Each descriptor has its type byte first and the five-letter identifier from the second byte
    // on.
    image.byte(at, 1).text(at + 1, id);
    // With a spacing of 2 the descriptors are at 32768, 36864 and 40960. The table covers the
    // limit of the search: a spacing of 15 is still recognised as UDF, 16 is only iso9660.
    at += spacing * 2048;
  }
  return image;
}

// The boot block starts at 3072 and keeps its checksum in its last byte, 511. The checksum alone
// is not enough: with 7 in both places it still agrees, but the value at 448 is not accepted.
Image adfs() {
  Image image(ROOMY);
  // Only byte 448 is set, so the folded sum over 510..1 is 8 itself.
  image.byte(3072 + 448, 8).byte(3072 + 511, 8);
  return image;
}

// The ten-character signature ends exactly at `end`, which is the end of the first swap page. For
// 4096 it starts at 4086.
Image swap_at(std::size_t end, std::string_view text, std::size_t size = ROOMY) {
  Image image(size);
  image.text(end - 10, text);
  return image;
}

// The image ends at `size`, inside a window that was written whole.
Image cut(Image image, std::size_t size) {
  // Writing first and shrinking afterwards leaves part of a signature at the end. Cut at 65536 +
  // 71, seven of the eight btrfs bytes remain; cut at 1027, three of the four f2fs bytes.
  image.bytes().resize(size);
  return image;
}

// The setters return a reference, so std::move lets each lambda move its temporary image out
// instead of copying it. A size of 575 is one byte short of a first window that reaches to 576,
// which is why romfs fails there with its magic complete. 65599 and 65600 lie on either side of
// the 65536 + 64 bytes the older stages need. A failed early window is only reported if no later
// stage names a type: squashfs in 4096 bytes is named, while major 5 in the same size fails.
const ProbeCase cases[] = {
    {"xiafs", [] { return std::move(Image(ROOMY).le32(572, 0x012FD16D)); }, "xiafs"},
    {"romfs", [] { return std::move(Image(ROOMY).text(0, "-rom1fs-")); }, "romfs"},
    {"xfs", [] { return std::move(Image(ROOMY).text(0, "XFSB")); }, "xfs"},
    {"qnx4", [] { return std::move(Image(ROOMY).text(4, "QNX4FS")); }, "qnx4"},
    {"bfs", [] { return std::move(Image(ROOMY).le32(0, 0x1BADFACE)); }, "bfs"},
    {"ntfs", [] { return std::move(Image(ROOMY).text(3, "NTFS    ")); }, "ntfs"},
    {"cramfs", [] { return std::move(Image(ROOMY).le32(0, 0x28CD3D45)); }, "cramfs"},
    {"cramfs_swapped", [] { return std::move(Image(ROOMY).le32(0, 0x453DCD28)); }, "cramfs"},
    {"fat12_ibm", [] { return fat_boot("IBM  3.3", 54, "FAT12   "); }, "vfat"},
    {"fat16_mswin", [] { return fat_boot("MSWIN4.1", 54, "FAT16   "); }, "vfat"},
    {"fat16_mkdosfs", [] { return fat_boot("mkdosfs", 54, "FAT16   "); }, "vfat"},
    {"fat_unknown_oem", [] { return fat_boot("FRDOS7.1", 54, "FAT12   "); }, NOTHING},
    {"fat32_at_82", [] { return fat_boot("MSWIN4.1", 82, "FAT32   "); }, "vfat"},
    {"fat32_at_54_only", [] { return fat_boot("MSWIN4.1", 54, "FAT32   "); }, NOTHING},
    {"fat_oem_without_type", [] { return fat_boot("MSDOS5.0", 54, "NOTFAT  "); }, NOTHING},
    {"sysv", [] { return std::move(Image(ROOMY).le32(1016, 0xFD187E20)); }, "sysv"},
    {"ext2", [] { return ext(0xEF53, 0, 0x2, 0x3, 0); }, "ext2"},
    {"ext2_journal_bit_no_inode", [] { return ext(0xEF53, 0x4, 0x2, 0x3, 0); }, "ext2"},
    {"ext2_inode_no_journal_bit", [] { return ext(0xEF53, 0, 0x2, 0x3, 8); }, "ext2"},
    {"ext3", [] { return ext(0xEF53, 0x4, 0x2 | 0x4, 0x3, 8); }, "ext3"},
    {"ext2_old_magic", [] { return ext(0xEF51, 0, 0, 0, 0); }, "ext2"},
    {"ext3_swapped_magic", [] { return ext(0x53EF, 0x4, 0, 0, 8); }, "ext3"},
    {"ext4_extents", [] { return ext(0xEF53, 0x4, 0x2 | 0x40, 0x3, 8); }, "ext4"},
    {"ext4_64bit_no_journal", [] { return ext(0xEF53, 0, 0x2 | 0x80, 0x3, 0); }, "ext4"},
    {"ext4_huge_file_only", [] { return ext(0xEF53, 0x4, 0x2, 0x3 | 0x8, 8); }, "ext4"},
    {"ext4_on_kernel_without", [] { return ext(0xEF53, 0x4, 0x2 | 0x40, 0x3, 8); }, "ext3", 4096,
     kernel_without_ext4},
    {"ext3_all_ext3_features", [] { return ext(0xEF53, 0x4, 0x1E, 0x7, 8); }, "ext3"},
    {"minix_137f", [] { return std::move(Image(ROOMY).le16(1024 + 16, 0x137F)); }, "minix"},
    {"minix_138f", [] { return std::move(Image(ROOMY).le16(1024 + 16, 0x138F)); }, "minix"},
    {"minix_swapped", [] { return std::move(Image(ROOMY).le16(1024 + 16, 0x8F13)); }, "minix"},
    {"minix_v2", [] { return std::move(Image(ROOMY).le16(1024 + 16, 0x2468)); }, "minix"},
    {"minix_v2_30", [] { return std::move(Image(ROOMY).le16(1024 + 16, 0x2478)); }, "minix"},
    {"ext", [] { return std::move(Image(ROOMY).le16(1024 + 56, 0x137D)); }, "ext"},
    {"vxfs", [] { return std::move(Image(ROOMY).le32(1024, 0xA501FCF5)); }, "vxfs"},
    {"hfs", [] { return std::move(Image(ROOMY).be16(1024, 0x4244).be32(1044, 4096)); }, "hfs"},
    {"hfs_odd_block", [] { return std::move(Image(ROOMY).be16(1024, 0x4244).be32(1044, 1000)); },
     NOTHING},
    {"hfs_zero_block", [] { return std::move(Image(ROOMY).be16(1024, 0x4244)); }, NOTHING},
    {"adfs", adfs, "adfs"},
    {"adfs_wrong_format", [] { return std::move(adfs().byte(3072 + 448, 7).byte(3072 + 511, 7)); },
     NOTHING},
    {"ufs", [] { return std::move(Image(ROOMY).le32(8192 + 1372, 0x00011954)); }, "ufs"},
    {"ufs_swapped", [] { return std::move(Image(ROOMY).le32(8192 + 1372, 0x54190100)); }, "ufs"},
    {"reiserfs_8192", [] { return std::move(Image(ROOMY).text(8192 + 52, "ReIsErFs")); }, "reiserfs"},
    {"reiserfs2_8192", [] { return std::move(Image(ROOMY).text(8192 + 52, "ReIsEr2Fs")); },
     "reiserfs"},
    {"reiserfs_65536", [] { return std::move(Image(ROOMY).text(65536 + 52, "ReIsEr2Fs")); },
     "reiserfs"},
    {"hpfs", [] { return std::move(Image(ROOMY).le32(8192, 0xF995E849)); }, "hpfs"},
    {"jfs", [] { return std::move(Image(ROOMY).text(32768, "JFS1")); }, "jfs"},
    {"high_sierra", [] { return std::move(Image(ROOMY).text(32768 + 9, "CDROM")); }, "iso9660"},
    {"iso9660", [] { return iso({"CD001", "CD001"}); }, "iso9660"},
    {"iso9660_then_junk", [] { return iso({"CD001", "XXXXX"}); }, "iso9660"},
    {"udf_bridge", [] { return iso({"CD001", "BEA01", "NSR02", "TEA01"}); }, "udf"},
    {"udf_bridge_nsr03", [] { return iso({"CD001", "BEA01", "NSR03", "TEA01"}); }, "udf"},
    {"udf_spacing_2", [] { return iso({"CD001", "BEA01", "NSR02", "TEA01"}, 2); }, "udf"},
    {"udf_spacing_15", [] { return iso({"CD001", "BEA01", "NSR02"}, 15); }, "udf"},
    {"udf_spacing_16", [] { return iso({"CD001", "BEA01", "NSR02"}, 16); }, "iso9660"},
    {"udf_plain", [] { return iso({"BEA01", "NSR02", "TEA01"}); }, "udf"},
    {"udf_boot2", [] { return iso({"BOOT2"}); }, "udf"},
    {"swap_4096_on_8192_pages", [] { return swap_at(4096, "SWAPSPACE2"); }, "swap", 8192},
    {"swap_8192_on_4096_pages", [] { return swap_at(8192, "SWAPSPACE2"); }, "swap", 4096},
    {"swap_old_4096", [] { return swap_at(4096, "SWAP-SPACE"); }, "swap", 4096},
    {"swap_16384_pages", [] { return swap_at(16384, "SWAPSPACE2"); }, "swap", 16384},
    {"swap_65536_pages", [] { return swap_at(65536, "SWAPSPACE2"); }, "swap", 65536},
    {"swap_16384_not_on_4096", [] { return swap_at(16384, "SWAPSPACE2"); }, NOTHING, 4096},
    {"swap_too_small", [] { return swap_at(4096, "SWAPSPACE2", 65599); }, FAILS},
    {"swap_just_big_enough", [] { return swap_at(4096, "SWAPSPACE2", 65600); }, "swap"},
    {"zeros_1000", [] { return Image(1000); }, FAILS},
    {"zeros_575", [] { return Image(575); }, FAILS},
    {"romfs_575", [] { return std::move(Image(575).text(0, "-rom1fs-")); }, FAILS},
    {"empty", [] { return Image(0); }, FAILS},
    {"zeros_roomy", [] { return Image(ROOMY); }, NOTHING},
    // Today's formats. Images of a few KiB fail an early window and are
    // still named by the stages after swap.
    {"fat16_mkfs_fat", [] { return fat_boot("mkfs.fat", 54, "FAT16   "); }, "vfat"},
    {"fat32_mkfs_fat", [] { return fat_boot("mkfs.fat", 82, "FAT32   "); }, "vfat"},
    {"exfat", [] { return std::move(Image(ROOMY).text(3, "EXFAT   ")); }, "exfat"},
    {"exfat_before_fat", [] { return fat_boot("EXFAT   ", 54, "FAT16   "); }, "exfat"},
    {"exfat_575", [] { return std::move(Image(575).text(3, "EXFAT   ")); }, FAILS},
    {"btrfs", [] { return std::move(Image(ROOMY).text(65536 + 64, "_BHRfS_M")); }, "btrfs"},
    {"btrfs_window_cut", [] { return cut(std::move(Image(ROOMY).text(65536 + 64, "_BHRfS_M")), 65536 + 71); },
     NOTHING},
    {"squashfs_4k", [] { return std::move(Image(4096).le32(0, 0x73717368).le16(28, 4)); },
     "squashfs"},
    {"squashfs_tiny", [] { return std::move(Image(30).le32(0, 0x73717368).le16(28, 4)); },
     "squashfs"},
    {"squashfs_v3_big_endian",
     [] { return std::move(Image(ROOMY).be32(0, 0x73717368).be16(28, 3)); }, "squashfs"},
    {"squashfs_v4_big_endian",
     [] { return std::move(Image(ROOMY).be32(0, 0x73717368).be16(28, 4)); }, NOTHING},
    {"squashfs_major_5", [] { return std::move(Image(ROOMY).le32(0, 0x73717368).le16(28, 5)); },
     NOTHING},
    {"squashfs_major_5_short", [] { return std::move(Image(4096).le32(0, 0x73717368).le16(28, 5)); },
     FAILS},
    {"erofs_4k", [] { return std::move(Image(4096).le32(1024, 0xE0F5E1E2)); }, "erofs"},
    {"f2fs", [] { return std::move(Image(ROOMY).le32(1024, 0xF2F52010)); }, "f2fs"},
    {"f2fs_short", [] { return std::move(Image(1028).le32(1024, 0xF2F52010)); }, "f2fs"},
    {"f2fs_cut", [] { return cut(std::move(Image(ROOMY).le32(1024, 0xF2F52010)), 1027); }, FAILS},
    // The stages of old keep their precedence over the new ones.
    {"ext2_wins_over_erofs",
     [] { return std::move(ext(0xEF53, 0, 0, 0, 0).le32(1024, 0xE0F5E1E2)); }, "ext2"},
    {"swap_wins_over_btrfs",
     [] { return std::move(swap_at(4096, "SWAPSPACE2").text(65536 + 64, "_BHRfS_M")); }, "swap"},
};

class ProbeTable : public ::testing::TestWithParam<ProbeCase> {};

// Checks the three possible outcomes: a failed read, a complete probe that found nothing, and a
// type. A failed read must never come with a type.
TEST_P(ProbeTable, NamesTheType) {
  const ProbeCase& c = GetParam();
  // Kept in a local because the source reads through a view of it.
  Image image = c.build();
  MemorySource source(image.view());
  ProbeOutcome outcome = probe_source(source, {c.page_size, c.lists});
  if (c.expected == FAILS) {
    EXPECT_TRUE(outcome.read_failed);
    EXPECT_FALSE(outcome.type);
    // A short read is not a system error, so there is no errno to hand on.
    EXPECT_EQ(outcome.error, 0);
  } else if (c.expected == NOTHING) {
    EXPECT_FALSE(outcome.read_failed);
    // The streamed value is evaluated only when the check fails, which is when a type is present;
    // on success the empty optional is not touched.
    EXPECT_FALSE(outcome.type) << *outcome.type;
  } else {
    EXPECT_FALSE(outcome.read_failed);
    // ASSERT, not EXPECT, since the next line reads the optional.
    ASSERT_TRUE(outcome.type);
    EXPECT_EQ(*outcome.type, c.expected);
  }
}

// The case name becomes part of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Signatures, ProbeTable, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A read error (not a short read) carries its errno out for the report.
class FailingSource : public ByteSource {
 public:
  explicit FailingSource(std::uint64_t fail_from) : fail_from_(fail_from) {}
  long long read_at(std::uint64_t offset, std::span<std::uint8_t> into) override {
    // Only the start of the read counts. One that begins below the limit succeeds in full, even if
    // it runs past it.
    if (offset >= fail_from_) {
      errno = EIO;
      return -1;
    }
    // Zeros match no signature, so the probe keeps going until it reaches the failing offsets.
    std::fill(into.begin(), into.end(), 0);
    return static_cast<long long>(into.size());
  }

 private:
  std::uint64_t fail_from_;
};

// Windows that start below 8192 read as zeros and name nothing; the first one at or after it
// fails. The EIO must then be in the outcome, where a short read would leave 0.
TEST(Probe, ReadErrorKeepsItsErrno) {
  FailingSource source(8192);
  ProbeOutcome outcome = probe_source(source, {4096, kernel_with_ext4});
  EXPECT_TRUE(outcome.read_failed);
  EXPECT_EQ(outcome.error, EIO);
}

TEST(Probe, ReadErrorStillReachesTheCurrentStages) {
  // Reads past 8192 fail with EIO; the EROFS superblock lies before that.
  class ErofsThenFailing : public FailingSource {
   public:
    ErofsThenFailing() : FailingSource(8192) {}
    // Only a read that starts exactly at 1024 gets the magic. A wider window that merely covers
    // 1024 still sees zeros there, so a stage reading from 0 does not notice it.
    long long read_at(std::uint64_t offset, std::span<std::uint8_t> into) override {
      long long got = FailingSource::read_at(offset, into);
      // A failed read returns -1 and must pass through unchanged. The four bytes are 0xE0F5E1E2 in
      // little-endian order.
      if (got > 0 && offset == 1024 && into.size() >= 4) {
        into[0] = 0xE2; into[1] = 0xE1; into[2] = 0xF5; into[3] = 0xE0;
      }
      return got;
    }
  } source;
  ProbeOutcome outcome = probe_source(source, {4096, kernel_with_ext4});
  // A type found later cancels the failure met on the way, so the EIO is not reported.
  EXPECT_FALSE(outcome.read_failed);
  ASSERT_TRUE(outcome.type);
  EXPECT_EQ(*outcome.type, "erofs");
}

TEST(Probe, UdfWalkShortReadCountsAsIso9660) {
  // The descriptor block at 32768 is complete, the next one is cut short.
  Image image(32768 + 2048 + 100);
  image.byte(32768, 1).text(32769, "CD001");
  MemorySource source(image.view());
  // The walk answers false for a short read just as for a missing NSR descriptor. The probe then
  // falls back to the ISO 9660 identifier it has already seen.
  EXPECT_FALSE(udf_walk(source));
  ProbeOutcome outcome = probe_source(source, {4096, kernel_with_ext4});
  ASSERT_TRUE(outcome.type);
  EXPECT_EQ(*outcome.type, "iso9660");
}

TEST(Probe, UdfWalkStopsAfter63Descriptors) {
  // 64 recognition descriptors of a kind that is not NSR: the walk gives up.
  Image image(32768 + 70 * 2048);
  // The only NSR descriptor is at index 64, which is byte 163840 and well inside the image, so the
  // end of the data is not what stops the walk.
  for (int j = 0; j < 66; ++j) image.text(32768 + j * 2048 + 1, j == 64 ? "NSR02" : "BEA01");
  MemorySource source(image.view());
  EXPECT_FALSE(udf_walk(source));
  // Index 63 is the last one the walk looks at, so moving the NSR descriptor one block earlier is
  // enough for it to be found.
  image.text(32768 + 63 * 2048 + 1, "NSR02");
  MemorySource earlier(image.view());
  EXPECT_TRUE(udf_walk(earlier));
}

// With bytes this large the folded sum no longer fits in one byte, so none of the 256 values that
// byte 511 can hold may match. The counter is an int because a one-byte counter would wrap and
// never reach 256.
TEST(AdfsChecksum, FoldedSumAbove255NeverMatches) {
  Image image(512);
  image.fill(1, 510, 0xFF);
  for (int stored = 0; stored < 256; ++stored) {
    image.byte(511, static_cast<std::uint8_t>(stored));
    EXPECT_FALSE(adfs_boot_checksum(image.view())) << stored;
  }
}

// Byte 100 alone gives the stored 3. If byte 0 were counted too, 0x55 + 3 would be 0x58 and the
// checksum would not match.
TEST(AdfsChecksum, IgnoresByteZero) {
  Image image(512);
  image.byte(0, 0x55).byte(100, 3).byte(511, 3);
  EXPECT_TRUE(adfs_boot_checksum(image.view()));
}

// The window never goes below 8192, so both a 4096 and an 8192 page end are covered on small
// pages. It is capped at 32768, yet a signature at the end of a 65536-byte page is still found, as
// the swap_65536_pages case shows.
TEST(SwapWindow, ClampsThePageSize) {
  EXPECT_EQ(swap_window_length(4096), 8192u);
  EXPECT_EQ(swap_window_length(16384), 16384u);
  EXPECT_EQ(swap_window_length(65536), 32768u);
}

// The comparison is case-sensitive and takes whole names, so the prefix "ex" fails. vfat is not in
// the list although the probe can return it, which leaves it open for a trial mount.
TEST(ProbeKnownTypes, ExactNamesOnly) {
  for (std::string_view known : PROBE_KNOWN_TYPES) EXPECT_TRUE(probe_known_type(known));
  EXPECT_FALSE(probe_known_type("vfat"));
  EXPECT_FALSE(probe_known_type("EXT2"));
  EXPECT_FALSE(probe_known_type("ex"));
  EXPECT_FALSE(probe_known_type("nilfs2"));
  for (std::string_view current : {"btrfs", "squashfs", "erofs", "f2fs", "exfat"})
    EXPECT_TRUE(probe_known_type(current)) << current;
}

// Through real files: what is not a block device or regular file gives
// nothing and says nothing.
TEST(ProbeFsType, NonDevicesAreSilentlyUnknown) {
  testing::ScratchDir dir;
  // A directory, a character device and a path that does not exist.
  for (std::string path : {dir.path(), std::string("/dev/null"), dir.file("missing")}) {
    ::testing::internal::CaptureStderr();
    // Captured anew for each path, so that a message can be traced to the path that caused it.
    EXPECT_FALSE(probe_fs_type(path)) << path;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << path;
  }
}

// 1000 bytes make a regular file that is too short for the windows. Unlike a non-device, this is
// reported on stderr, and no verbose flag is involved.
TEST(ProbeFsType, ShortFileIsReported) {
  testing::ScratchDir dir;
  Image(1000).save(dir.file("small"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(probe_fs_type(dir.file("small")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "mount: error while guessing filesystem type\n");
}

TEST(ProbeFsType, ReadsARealFileThroughASymlink) {
  testing::ScratchDir dir;
  Image(ROOMY).text(0, "XFSB").save(dir.file("image"));
  // The link is followed to the regular file; the link itself would be neither device nor regular
  // file.
  ASSERT_EQ(::symlink(dir.file("image").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(probe_fs_type(dir.file("link")), "xfs");
}

TEST(GuessFsType, VerboseSwapPrintsTwoLines) {
  testing::ScratchDir dir;
  swap_at(4096, "SWAPSPACE2").save(dir.file("swap"));
  // swap at 4096 is found on every page size up to 32768 via the 4096 slot.
  ::testing::internal::CaptureStdout();
  // Swap is returned as a type like the others; only the second printed line differs from that for
  // a filesystem.
  std::optional<std::string> type = guess_fs_type(dir.file("swap"), 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(type, "swap");
  EXPECT_EQ(out, "mount: you didn't specify a filesystem type for " + dir.file("swap") +
                     "\n       and it looks like this is swapspace\n");
}

TEST(GuessFsType, VerboseReportsTheGuessOrTheLists) {
  testing::ScratchDir dir;
  Image(ROOMY).text(0, "-rom1fs-").save(dir.file("romfs"));
  // The full size matters: a shorter blank file would count as a read failure instead of a probe
  // that found nothing.
  Image(ROOMY).save(dir.file("blank"));
  ::testing::internal::CaptureStdout();
  // Both calls share one capture, so the expected text is their two messages in call order.
  guess_fs_type(dir.file("romfs"), 1);
  guess_fs_type(dir.file("blank"), 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "mount: you didn't specify a filesystem type for " + dir.file("romfs") +
                     "\n       I will try type romfs\n"
                     "mount: you didn't specify a filesystem type for " + dir.file("blank") +
                     "\n       I will try all types mentioned in /etc/filesystems or /proc/filesystems\n");
}

TEST(GuessFsType, QuietWithoutVerbose) {
  testing::ScratchDir dir;
  Image(ROOMY).text(0, "-rom1fs-").save(dir.file("romfs"));
  ::testing::internal::CaptureStdout();
  // A verbosity of 0 suppresses the messages but not the result.
  EXPECT_EQ(guess_fs_type(dir.file("romfs"), 0), "romfs");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace tarnwick
