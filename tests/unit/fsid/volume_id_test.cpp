#include "fsid/volume_id.h"

#include <gtest/gtest.h>

#include "image_builder.h"

namespace tarnwick {
namespace {

using testing::Image;

std::optional<VolumeId> read(const Image& image) {
  MemorySource source(image.view());
  return read_volume_id_from(source);
}

Uuid counting_uuid() {
  Uuid uuid;
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>(0xA0 + i);
  return uuid;
}

Image& put_uuid(Image& image, std::size_t at) {
  Uuid uuid = counting_uuid();
  for (std::size_t i = 0; i < uuid.size(); ++i) image.byte(at + i, uuid[i]);
  return image;
}

Image ext2(std::uint32_t magic, std::string_view label) {
  Image image(8192);
  image.le16(1024 + 56, magic).text(1024 + 120, label);
  put_uuid(image, 1024 + 104);
  return image;
}

TEST(VolumeId, Ext2LabelAndUuid) {
  std::optional<VolumeId> id = read(ext2(0xEF53, "data"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "data");
  EXPECT_EQ(id->uuid, counting_uuid());
}

TEST(VolumeId, Ext2FullFieldAndEmptyLabel) {
  EXPECT_EQ(read(ext2(0xEF53, "sixteen-chars-ab"))->label, "sixteen-chars-ab");
  // The byte after the field is the last-mounted path: never part of it.
  Image image = ext2(0xEF53, "sixteen-chars-ab");
  image.text(1024 + 136, "/mnt");
  EXPECT_EQ(read(image)->label, "sixteen-chars-ab");
  std::optional<VolumeId> empty = read(ext2(0xEF53, ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->label, "");
}

TEST(VolumeId, Ext2SwappedMagicIsNotRead) { EXPECT_FALSE(read(ext2(0x53EF, "data"))); }

TEST(VolumeId, XfsTwelveCharacterName) {
  Image image(8192);
  image.text(0, "XFSB").text(108, "twelve-chars").text(120, "trailing");
  put_uuid(image, 32);
  std::optional<VolumeId> id = read(image);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "twelve-chars");
  EXPECT_EQ(id->uuid, counting_uuid());
}

Image ocfs(std::uint32_t length, std::string_view label) {
  Image image(8192);
  image.text(8, std::string_view("OracleCFS\0", 10));
  image.le16(512 + 112, length).text(512 + 48, label);
  put_uuid(image, 512);  // whatever lies there, an OCFS volume gets no UUID
  return image;
}

TEST(VolumeId, OcfsLabelOfRecordedLength) {
  std::optional<VolumeId> id = read(ocfs(4, "cluster"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "clus");
  EXPECT_EQ(id->uuid, Uuid{});
}

TEST(VolumeId, OcfsOverlongLengthIsCutToTheField) {
  std::string field(64, 'L');
  std::optional<VolumeId> id = read(ocfs(65535, field));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, field);
}

TEST(VolumeId, OcfsWithoutSecondWindowGoesOn) {
  Image image(600);
  image.text(8, std::string_view("OracleCFS\0", 10));
  EXPECT_FALSE(read(image));
}

Image jfs(std::uint32_t version) {
  Image image(40000);
  image.text(32768, "JFS1").le32(32768 + 4, version);
  image.text(32768 + 101, "old-label11").text(32768 + 152, "new-label-sixtee");
  put_uuid(image, 32768 + 136);
  return image;
}

TEST(VolumeId, JfsVersionOne) {
  std::optional<VolumeId> id = read(jfs(1));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "old-label11");
  EXPECT_EQ(id->uuid, Uuid{});
}

TEST(VolumeId, JfsVersionTwo) {
  std::optional<VolumeId> id = read(jfs(2));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "new-label-sixtee");
  EXPECT_EQ(id->uuid, counting_uuid());
}

// FAT16: 512-byte sectors, one reserved sector, two FATs of one sector each,
// so the root directory starts at 1536; serial number 1234-ABCD.
constexpr std::size_t FAT16_ROOT = 1536;

Image fat16(std::string_view boot_label, std::uint32_t root_entries = 16) {
  Image image(8192);
  image.le16(11, 512).byte(13, 1).le16(14, 1).byte(16, 2).le16(17, root_entries);
  image.byte(21, 0xF8).le16(22, 1).byte(38, 0x29).le32(39, 0x1234ABCD);
  image.text(43, boot_label).text(54, "FAT16   ").byte(510, 0x55).byte(511, 0xAA);
  return image;
}

Image& dir_entry(Image& image, std::size_t at, std::string_view name, std::uint8_t attribute) {
  image.text(at, name).byte(at + 11, attribute);
  return image;
}

Uuid serial_uuid() { return Uuid{0x12, 0x34, 0xAB, 0xCD}; }

TEST(VolumeId, Fat16RootDirectoryLabel) {
  Image image = fat16("NO NAME    ");
  dir_entry(image, FAT16_ROOT, "README  TXT", 0x20);
  dir_entry(image, FAT16_ROOT + 32, "DATA       ", 0x08);
  std::optional<VolumeId> id = read(image);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "DATA");
  EXPECT_EQ(id->uuid, serial_uuid());
}

// A FAT volume without a label is entered with its serial only: fstab
// names EFI system partitions, which rarely carry a label, by UUID=XXXX-XXXX.
TEST(VolumeId, Fat16DeletedLabelAndNoNameGiveTheSerialOnly) {
  Image image = fat16("NO NAME    ");
  dir_entry(image, FAT16_ROOT, "\xE5" "ATA       ", 0x08);
  std::optional<VolumeId> id = read(image);
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->label);
  EXPECT_EQ(id->uuid, serial_uuid());
}

TEST(VolumeId, Fat16BootSectorLabelIsTrimmed) {
  std::optional<VolumeId> id = read(fat16("MYDISK     "));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "MYDISK");
  EXPECT_EQ(id->uuid, serial_uuid());
}

TEST(VolumeId, Fat16LabelEntryWithClusterStopsTheSearch) {
  Image image = fat16("BOOTLABEL  ");
  dir_entry(image, FAT16_ROOT, "BROKEN     ", 0x28).le16(FAT16_ROOT + 26, 7);
  dir_entry(image, FAT16_ROOT + 32, "LATER      ", 0x08);
  EXPECT_EQ(read(image)->label, "BOOTLABEL");
}

TEST(VolumeId, FatWithoutAnyLabelGivesTheSerialOnly) {
  for (std::string_view none : {std::string_view("           "),
                                std::string_view("\0\0\0\0\0\0\0\0ABC", 11)}) {
    std::optional<VolumeId> id = read(fat16(none));
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->label);
    EXPECT_EQ(id->uuid, serial_uuid());
  }
}

TEST(VolumeId, Fat16AbsurdRootEntryCountEndsAtTheImage) {
  Image image = fat16("FALLBACK   ", 65535);
  image.fill(FAT16_ROOT, 8192 - FAT16_ROOT, 0x41);  // no end marker before the end
  EXPECT_EQ(read(image)->label, "FALLBACK");
}

// FAT32: 512-byte clusters (16 entries), 32 reserved sectors, two FATs of one
// sector: FAT 0 at 16384, FAT 1 at 16896, cluster 2 at 17408.
constexpr std::size_t FAT0 = 16384;
constexpr std::size_t FAT1 = 16896;
std::size_t cluster_at(std::uint32_t c) { return 17408 + (c - 2) * 512; }

Image fat32(std::string_view boot_label, std::uint8_t extended_flags = 0) {
  Image image(cluster_at(12));
  image.le16(11, 512).byte(13, 1).le16(14, 32).byte(16, 2).byte(21, 0xF8);
  image.le32(36, 1).byte(40, extended_flags).le32(44, 2).byte(66, 0x29).le32(67, 0xDEADBEEF);
  image.text(71, boot_label).text(82, "FAT32   ").byte(510, 0x55).byte(511, 0xAA);
  return image;
}

void fill_cluster_with_files(Image& image, std::uint32_t c) {
  for (std::size_t i = 0; i < 16; ++i) dir_entry(image, cluster_at(c) + 32 * i, "FILE    BIN", 0x20);
}

TEST(VolumeId, Fat32LabelAlongTheClusterChain) {
  Image image = fat32("NO NAME    ");
  fill_cluster_with_files(image, 2);
  image.le32(FAT0 + 4 * 2, 5).le32(FAT0 + 4 * 5, 0x0FFFFFFF);
  dir_entry(image, cluster_at(5), "SUBDIR     ", 0x10);
  dir_entry(image, cluster_at(5) + 32, "LFN-PART   ", 0x0F);
  dir_entry(image, cluster_at(5) + 64, "CHAINED    ", 0x08);
  std::optional<VolumeId> id = read(image);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "CHAINED");
  EXPECT_EQ(id->uuid, (Uuid{0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST(VolumeId, Fat32ReadsTheActiveFat) {
  Image image = fat32("BOOTSECTOR ", 0x81);
  fill_cluster_with_files(image, 2);
  image.le32(FAT0 + 4 * 2, 0x0FFFFFF8);  // FAT 0 ends the chain at once
  image.le32(FAT1 + 4 * 2, 7).le32(FAT1 + 4 * 7, 0x0FFFFFFF);
  dir_entry(image, cluster_at(7), "SECONDFAT  ", 0x08);
  EXPECT_EQ(read(image)->label, "SECONDFAT");
  // Without bit 7 the first FAT is used and the boot-sector label wins.
  image.byte(40, 0x01);
  EXPECT_EQ(read(image)->label, "BOOTSECTOR");
  // An active FAT beyond the number of FATs is no directory at all.
  image.byte(40, 0x82);
  EXPECT_EQ(read(image)->label, "BOOTSECTOR");
}

TEST(VolumeId, Fat32LoopingChainEnds) {
  Image image = fat32("LOOPED     ");
  fill_cluster_with_files(image, 2);
  fill_cluster_with_files(image, 3);
  image.le32(FAT0 + 4 * 2, 3).le32(FAT0 + 4 * 3, 2);
  EXPECT_EQ(read(image)->label, "LOOPED");
}

TEST(VolumeId, Fat32ZeroSizedClusterEnds) {
  Image image = fat32("TINY       ");
  image.byte(13, 0);
  image.le32(FAT0 + 4 * 2, 2);  // cluster 2 follows itself
  EXPECT_EQ(read(image)->label, "TINY");
}

TEST(VolumeId, Fat32InvalidRootCluster) {
  Image image = fat32("ROOTLESS   ");
  image.le32(44, 1);
  dir_entry(image, cluster_at(2), "NEVER      ", 0x08);
  EXPECT_EQ(read(image)->label, "ROOTLESS");
}

TEST(VolumeId, TooShortOrUnknownGivesNothing) {
  EXPECT_FALSE(read(Image(100)));
  EXPECT_FALSE(read(Image(65536)));
}

struct EntryCase {
  const char* name;
  std::uint8_t first;
  std::uint8_t attribute;
  std::size_t nonzero_at;  // 0: none
  int expected;
};

class FatLabelEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(FatLabelEntry, Answers) {
  const EntryCase& c = GetParam();
  Image entry(32);
  entry.text(0, "LABEL      ").byte(0, c.first).byte(11, c.attribute);
  if (c.nonzero_at != 0) entry.byte(c.nonzero_at, 1);
  std::optional<std::string> label;
  EXPECT_EQ(fat_label_entry(entry.view(), label), c.expected);
  EXPECT_EQ(label.has_value(), c.expected == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FatLabelEntry,
    ::testing::Values(EntryCase{"end", 0, 0x08, 0, -1}, EntryCase{"label", 'L', 0x08, 0, 0},
                      EntryCase{"archived_label", 'L', 0x28, 0, 0},
                      EntryCase{"file", 'L', 0x20, 0, 1},
                      EntryCase{"long_name_part", 'L', 0x0F, 0, 1},
                      EntryCase{"deleted", 0xE5, 0x08, 0, 1},
                      EntryCase{"cluster_low", 'L', 0x08, 26, -1},
                      EntryCase{"size_high", 'L', 0x08, 31, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrimTrailingBlanks, OnlySpaces) {
  std::string text = "DISK \t  ";
  trim_trailing_blanks(text);
  EXPECT_EQ(text, "DISK \t");
  std::string blanks = "    ";
  trim_trailing_blanks(blanks);
  EXPECT_EQ(blanks, "");
}

TEST(ReadVolumeId, UnopenableDevice) { EXPECT_FALSE(read_volume_id("/nonexistent/device")); }

}  // namespace
}  // namespace tarnwick
