// SPDX-License-Identifier: MIT
#include "fsid/volume_id.h"

#include <gtest/gtest.h>

#include "image_builder.h"

namespace tarnwick {
namespace {

using testing::Image;

// Feeds small in-memory volume images to read_volume_id_from and checks the label and UUID that
// come back. A builder per file system writes the fields at their on-disk offsets, read wraps the
// image in a MemorySource, and the test compares the result. Three outcomes are kept apart: no
// result, a result whose label is unset, and a result whose label is an empty string. Other tests
// count the reads at offset 0 through a wrapping source, or call the FAT entry and blank-trimming
// helpers directly.
std::optional<VolumeId> read(const Image& image) {
  MemorySource source(image.view());
  return read_volume_id_from(source);
}

// Gives 0xA0, 0xA1, 0xA2 and so on. As neighbouring bytes differ, a UUID read from a shifted
// offset or in swapped byte order compares unequal.
Uuid counting_uuid() {
  Uuid uuid;
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>(0xA0 + i);
  return uuid;
}

// Hands back the same image it was given, so the call can sit in a chain of writes.
Image& put_uuid(Image& image, std::size_t at) {
  Uuid uuid = counting_uuid();
  for (std::size_t i = 0; i < uuid.size(); ++i) image.byte(at + i, uuid[i]);
  return image;
}

// The superblock starts at 1024, with the magic at 56, the UUID at 104 and the name at 120 within
// it. The magic is a parameter so that a wrong one can be tried on an otherwise complete volume.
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
  // The name has exactly 16 characters and fills its field, so there is no terminator to stop at;
  // the field width has to end the label.
  EXPECT_EQ(read(ext2(0xEF53, "sixteen-chars-ab"))->label, "sixteen-chars-ab");
  // The byte after the field is the last-mounted path: never part of it.
  Image image = ext2(0xEF53, "sixteen-chars-ab");
  image.text(1024 + 136, "/mnt");
  EXPECT_EQ(read(image)->label, "sixteen-chars-ab");
  // An empty ext2 name is still a label: comparing with "" would fail if the optional were unset.
  // A FAT or exFAT volume without a label leaves it unset instead.
  std::optional<VolumeId> empty = read(ext2(0xEF53, ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->label, "");
}

// 0xEF53 is stored as the bytes 53 EF. Here they lie as EF 53, and the volume must stay
// unrecognised rather than be taken for a big-endian one.
TEST(VolumeId, Ext2SwappedMagicIsNotRead) { EXPECT_FALSE(read(ext2(0x53EF, "data"))); }

TEST(VolumeId, XfsTwelveCharacterName) {
  Image image(8192);
  // The name field runs from 108 to 119, and "trailing" starts right behind it at 120, so a read
  // past twelve bytes shows up in the label.
  image.text(0, "XFSB").text(108, "twelve-chars").text(120, "trailing");
  put_uuid(image, 32);
  std::optional<VolumeId> id = read(image);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "twelve-chars");
  EXPECT_EQ(id->uuid, counting_uuid());
}

// The signature lies in the first sector, the label and its length in the second. The label field
// starts at 48 and the length at 112, which leaves 64 bytes for the label. The length is passed
// separately so that it can disagree with the text.
Image ocfs(std::uint32_t length, std::string_view label) {
  Image image(8192);
  // The explicit length of 10 keeps the closing NUL in the view; made from the bare literal, the
  // view would end after the nine letters.
  image.text(8, std::string_view("OracleCFS\0", 10));
  image.le16(512 + 112, length).text(512 + 48, label);
  put_uuid(image, 512);  // whatever lies there, an OCFS volume gets no UUID
  return image;
}

// The recorded length decides, not the text: 4 turns "cluster" into "clus". The UUID stays zero
// although the builder put bytes into that sector.
TEST(VolumeId, OcfsLabelOfRecordedLength) {
  std::optional<VolumeId> id = read(ocfs(4, "cluster"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "clus");
  EXPECT_EQ(id->uuid, Uuid{});
}

// A length of 65535 must be limited to the 64 bytes of the field before the label is copied.
TEST(VolumeId, OcfsOverlongLengthIsCutToTheField) {
  std::string field(64, 'L');
  std::optional<VolumeId> id = read(ocfs(65535, field));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, field);
}

TEST(VolumeId, OcfsWithoutSecondWindowGoesOn) {
  // At 600 bytes the signature is there, but the length field at 512 + 112 = 624 lies past the
  // end, so the match on the signature alone must not give a result.
  Image image(600);
  image.text(8, std::string_view("OracleCFS\0", 10));
  EXPECT_FALSE(read(image));
}

// Both versions' fields are filled whatever the version, so a test sees which set was chosen: the
// 11-byte label at 101 or the 16-byte label at 152, which follows the UUID at 136.
Image jfs(std::uint32_t version) {
  Image image(40000);
  image.text(32768, "JFS1").le32(32768 + 4, version);
  image.text(32768 + 101, "old-label11").text(32768 + 152, "new-label-sixtee");
  put_uuid(image, 32768 + 136);
  return image;
}

// Version 1 takes the old label and reports a zero UUID, even though the bytes at 136 are filled.
TEST(VolumeId, JfsVersionOne) {
  std::optional<VolumeId> id = read(jfs(1));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "old-label11");
  EXPECT_EQ(id->uuid, Uuid{});
}

// The new label fills all 16 bytes of its field, so this also covers a label without a terminator.
TEST(VolumeId, JfsVersionTwo) {
  std::optional<VolumeId> id = read(jfs(2));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "new-label-sixtee");
  EXPECT_EQ(id->uuid, counting_uuid());
}

// FAT16: 512-byte sectors, one reserved sector, two FATs of one sector each,
// so the root directory starts at 1536; serial number 1234-ABCD.
constexpr std::size_t FAT16_ROOT = 1536;

// Writes a boot sector with both a label at 43 and the serial at 39. The 16 root entries of 32
// bytes take one sector. No directory entry is written here; tests add theirs from FAT16_ROOT on.
// The root entry count is a parameter so that a test can make it exceed the image.
Image fat16(std::string_view boot_label, std::uint32_t root_entries = 16) {
  Image image(8192);
  image.le16(11, 512).byte(13, 1).le16(14, 1).byte(16, 2).le16(17, root_entries);
  image.byte(21, 0xF8).le16(22, 1).byte(38, 0x29).le32(39, 0x1234ABCD);
  image.text(43, boot_label).text(54, "FAT16   ").byte(510, 0x55).byte(511, 0xAA);
  return image;
}

// Sets the 11-byte name and the attribute byte behind it, and leaves the other 20 bytes of the
// entry alone. The returned image lets a caller add a field such as the start cluster.
Image& dir_entry(Image& image, std::size_t at, std::string_view name, std::uint8_t attribute) {
  image.text(at, name).byte(at + 11, attribute);
  return image;
}

// The serial 0x1234ABCD lies on disk as CD AB 34 12 and is reported high byte first, in the order
// it is written as 1234-ABCD.
Uuid serial_uuid() { return Uuid{0x12, 0x34, 0xAB, 0xCD}; }

TEST(VolumeId, Fat16RootDirectoryLabel) {
  Image image = fat16("NO NAME    ");
  // An ordinary file comes first, so the search has to step over it to reach the entry with
  // attribute 0x08. The trailing blanks of "DATA" are dropped.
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
  // 0xE5 as first byte marks a deleted entry. The literal is split because A is a hex digit:
  // written in one piece, the escape would swallow it and become \xE5A.
  dir_entry(image, FAT16_ROOT, "\xE5" "ATA       ", 0x08);
  std::optional<VolumeId> id = read(image);
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->label);
  EXPECT_EQ(id->uuid, serial_uuid());
}

// With no label entry in the root directory, the boot sector's label is the fallback.
TEST(VolumeId, Fat16BootSectorLabelIsTrimmed) {
  std::optional<VolumeId> id = read(fat16("MYDISK     "));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "MYDISK");
  EXPECT_EQ(id->uuid, serial_uuid());
}

TEST(VolumeId, Fat16LabelEntryWithClusterStopsTheSearch) {
  Image image = fat16("BOOTLABEL  ");
  // A label entry owns no data, so a start cluster of 7 at offset 26 makes it invalid. That ends
  // the search: "LATER" in the next entry must not be found, and the boot sector's label is used.
  dir_entry(image, FAT16_ROOT, "BROKEN     ", 0x28).le16(FAT16_ROOT + 26, 7);
  dir_entry(image, FAT16_ROOT + 32, "LATER      ", 0x08);
  EXPECT_EQ(read(image)->label, "BOOTLABEL");
}

TEST(VolumeId, FatWithoutAnyLabelGivesTheSerialOnly) {
  // Two more ways to have no label, besides "NO NAME": eleven blanks, and a field that begins with
  // NUL. The second view needs its length of 11 to carry the NULs and the letters after them.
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
  // 65535 entries would need about 2 MB, but only 208 fit between 1536 and 8192. The fill byte
  // 0x41 is neither an end marker nor, as an attribute, a label, since bit 0x08 is clear; so the
  // search runs until the image ends.
  image.fill(FAT16_ROOT, 8192 - FAT16_ROOT, 0x41);  // no end marker before the end
  EXPECT_EQ(read(image)->label, "FALLBACK");
}

// FAT32: 512-byte clusters (16 entries), 32 reserved sectors, two FATs of one
// sector: FAT 0 at 16384, FAT 1 at 16896, cluster 2 at 17408.
constexpr std::size_t FAT0 = 16384;
constexpr std::size_t FAT1 = 16896;
// Data clusters are numbered from 2, so cluster 5 lies at 17408 + 3 * 512 = 18944. Callers must
// pass 2 or more, as the unsigned subtraction wraps below that.
std::size_t cluster_at(std::uint32_t c) { return 17408 + (c - 2) * 512; }

// The image ends where cluster 12 would begin, so it holds clusters 2 to 11. The root directory is
// set to start in cluster 2, and the flags byte at 40 selects which FAT is active.
Image fat32(std::string_view boot_label, std::uint8_t extended_flags = 0) {
  Image image(cluster_at(12));
  image.le16(11, 512).byte(13, 1).le16(14, 32).byte(16, 2).byte(21, 0xF8);
  image.le32(36, 1).byte(40, extended_flags).le32(44, 2).byte(66, 0x29).le32(67, 0xDEADBEEF);
  image.text(71, boot_label).text(82, "FAT32   ").byte(510, 0x55).byte(511, 0xAA);
  return image;
}

// Fills all 16 entries of a cluster so that no end marker stops the search there; it must then ask
// the FAT for the next cluster.
void fill_cluster_with_files(Image& image, std::uint32_t c) {
  for (std::size_t i = 0; i < 16; ++i) dir_entry(image, cluster_at(c) + 32 * i, "FILE    BIN", 0x20);
}

TEST(VolumeId, Fat32LabelAlongTheClusterChain) {
  Image image = fat32("NO NAME    ");
  fill_cluster_with_files(image, 2);
  // A FAT32 entry takes four bytes, so cluster 2's lies at FAT0 + 8. The chain is 2, then 5, then
  // the end mark; skipping to cluster 5 shows that the FAT is followed rather than the next
  // cluster on disk.
  image.le32(FAT0 + 4 * 2, 5).le32(FAT0 + 4 * 5, 0x0FFFFFFF);
  dir_entry(image, cluster_at(5), "SUBDIR     ", 0x10);
  // A long-name part has attribute 0x0F, which contains the label bit 0x08. Testing that bit alone
  // would give "LFN-PART" as the label.
  dir_entry(image, cluster_at(5) + 32, "LFN-PART   ", 0x0F);
  dir_entry(image, cluster_at(5) + 64, "CHAINED    ", 0x08);
  std::optional<VolumeId> id = read(image);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "CHAINED");
  EXPECT_EQ(id->uuid, (Uuid{0xDE, 0xAD, 0xBE, 0xEF}));
}

// In the flags byte, bit 7 says that just one FAT is active and the low bits give its number: 0x81
// means FAT 1. The two FATs disagree on purpose, so the label tells which was read.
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
  // The chain runs 2, 3, 2 and so on without an end mark or a label. The search has to end by
  // itself and fall back to the boot sector.
  image.le32(FAT0 + 4 * 2, 3).le32(FAT0 + 4 * 3, 2);
  EXPECT_EQ(read(image)->label, "LOOPED");
}

TEST(VolumeId, Fat32ZeroSizedClusterEnds) {
  Image image = fat32("TINY       ");
  // With no sectors per cluster a cluster has no bytes, so walking the chain never runs off the
  // image. Together with the self-link below, neither the data nor the chain would end the search.
  image.byte(13, 0);
  image.le32(FAT0 + 4 * 2, 2);  // cluster 2 follows itself
  EXPECT_EQ(read(image)->label, "TINY");
}

TEST(VolumeId, Fat32InvalidRootCluster) {
  Image image = fat32("ROOTLESS   ");
  // Cluster numbers below 2 name no data. The label placed in cluster 2 must not be found, which
  // shows that 1 isn't moved up to the first valid cluster.
  image.le32(44, 1);
  dir_entry(image, cluster_at(2), "NEVER      ", 0x08);
  EXPECT_EQ(read(image)->label, "ROOTLESS");
}

// The first sector is read once for XFS, OCFS and the FAT and exFAT boot
// sector; a kind whose window is shorter than the sector is still told on
// a volume shorter than the sector, and not on one shorter than its window.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(Bytes data) : inner_(data) {}
  // Counts calls that start at offset 0, whatever their length, then passes the call on. Reads of
  // the root directory or of later superblocks start elsewhere and leave the count alone.
  long long read_at(std::uint64_t offset, std::span<std::uint8_t> into) override {
    if (offset == 0) ++first_sector_reads;
    return inner_.read_at(offset, into);
  }
  int first_sector_reads = 0;

 private:
  MemorySource inner_;
};

TEST(VolumeId, FirstSectorIsReadOnce) {
  Image fat(8192);
  fat.le16(11, 512).byte(13, 1).le16(14, 1).byte(16, 2).le16(17, 16).byte(21, 0xF8).le16(22, 1);
  fat.byte(38, 0x29).le32(39, 0x1234ABCD).text(43, "BOOTLABEL  ").text(54, "FAT16   ");
  fat.byte(510, 0x55).byte(511, 0xAA);
  CountingSource source(fat.view());
  std::optional<VolumeId> id = read_volume_id_from(source);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "BOOTLABEL");
  EXPECT_EQ(source.first_sector_reads, 1);

  // Nothing matches here, so every kind is tried, and offset 0 must still be read just once.
  Image unknown(65536);
  CountingSource nothing(unknown.view());
  EXPECT_FALSE(read_volume_id_from(nothing));
  EXPECT_EQ(nothing.first_sector_reads, 1);
}

TEST(VolumeId, FirstSectorKindsNeedOnlyTheirOwnWindow) {
  // 120 is the XFS minimum, as the name ends at 108 + 12; 511 is one byte less than a sector.
  for (std::size_t size : {120, 200, 511}) {
    Image image(size);
    image.text(0, "XFSB").text(108, "short-volume");
    std::optional<VolumeId> id = read(image);
    ASSERT_TRUE(id) << size;
    EXPECT_EQ(id->label, "short-volume");
  }
  // One byte short of the 120 that XFS needs, so even a correct magic gives nothing.
  Image cut(119);
  cut.text(0, "XFSB").text(108, "short-volum");
  EXPECT_FALSE(read(cut));
}

TEST(VolumeId, TooShortOrUnknownGivesNothing) {
  EXPECT_FALSE(read(Image(100)));
  EXPECT_FALSE(read(Image(65536)));
}

// exFAT: 512-byte sectors, 4096-byte clusters (128 entries), the FAT at
// 2048, cluster 2 at 8192, the root directory in cluster 4.
constexpr std::size_t EXFAT_FAT = 2048;
// Cluster 4, the root directory, comes out at 8192 + 2 * 4096 = 16384.
std::size_t exfat_cluster(std::uint32_t c) { return 8192 + (c - 2) * 4096; }

Image exfat() {
  Image image(exfat_cluster(10));
  // Positions are counted in sectors: the FAT at sector 4 is byte 2048 and the cluster area at
  // sector 16 is byte 8192. Then come the cluster count of 8, so clusters 2 to 9 exist, and root
  // cluster 4.
  image.text(3, "EXFAT   ").le32(80, 4).le32(88, 16).le32(92, 8).le32(96, 4);
  // Sizes are powers of two: 9 gives sectors of 512 bytes, and 3 gives 8 sectors to a cluster, or
  // 4096 bytes.
  image.le32(100, 0x1234ABCD).byte(108, 9).byte(109, 3).byte(510, 0x55).byte(511, 0xAA);
  image.le32(EXFAT_FAT + 4 * 4, 0xFFFFFFFF);
  // The allocation bitmap and the up-case table come first, as mkfs.exfat
  // writes them.
  image.byte(exfat_cluster(4), 0x81).byte(exfat_cluster(4) + 32, 0x82);
  return image;
}

// The count is given apart from the name so that the two can disagree. The name starts at byte 2
// of the 32-byte entry.
Image& exfat_label(Image& image, std::size_t at, std::uint8_t count, std::u16string_view name) {
  return image.byte(at, 0x83).byte(at + 1, count).utf16(at + 2, name);
}

// 0x85 is a file entry: neither a label nor the zero that ends a directory. With 128 of them the
// cluster is full and the search moves on to the FAT.
void fill_exfat_cluster(Image& image, std::uint32_t c) {
  for (std::size_t i = 0; i < 128; ++i) image.byte(exfat_cluster(c) + 32 * i, 0x85);
}

Uuid exfat_serial() { return Uuid{0x12, 0x34, 0xAB, 0xCD}; }

TEST(VolumeId, ExfatLabelInUtf8AndSerial) {
  Image image = exfat();
  // Offset 64 is the third entry, behind the bitmap and the up-case table. The count is in UTF-16
  // units: 5 units become 6 bytes of UTF-8 here.
  exfat_label(image, exfat_cluster(4) + 64, 5, u"Dat\u00e9n");
  std::optional<VolumeId> id = read(image);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "Dat\xC3\xA9n");
  EXPECT_EQ(id->uuid, exfat_serial());
}

TEST(VolumeId, ExfatLabelCountIsCutToTheEntry) {
  Image image = exfat();
  // The entry has room for 11 units, which end at byte 2 + 22 = 24. A count of 15 taken at its
  // word would draw in the "XYZ" placed there.
  exfat_label(image, exfat_cluster(4) + 64, 15, u"ABCDEFGHIJK").text(exfat_cluster(4) + 64 + 24, "XYZ");
  EXPECT_EQ(read(image)->label, "ABCDEFGHIJK");
  image.byte(exfat_cluster(4) + 64 + 1, 11);
  EXPECT_EQ(read(image)->label, "ABCDEFGHIJK");
}

TEST(VolumeId, ExfatWithoutLabelGivesTheSerialOnly) {
  Image image = exfat();
  std::optional<VolumeId> id = read(image);
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->label);
  EXPECT_EQ(id->uuid, exfat_serial());
  // A label entry of no characters, as mkfs.exfat writes without -L.
  exfat_label(image, exfat_cluster(4) + 64, 0, u"");
  EXPECT_FALSE(read(image)->label);
}

TEST(VolumeId, ExfatDeletedLabelIsPassedOver) {
  Image image = exfat();
  // 0x03 is the label type 0x83 with its in-use bit cleared, which is how exFAT marks a deleted
  // entry. The search goes on to "NEW" in the next one.
  image.byte(exfat_cluster(4) + 64, 0x03).byte(exfat_cluster(4) + 65, 3).utf16(exfat_cluster(4) + 66, u"OLD");
  exfat_label(image, exfat_cluster(4) + 96, 3, u"NEW");
  EXPECT_EQ(read(image)->label, "NEW");
}

TEST(VolumeId, ExfatLabelAlongTheClusterChain) {
  Image image = exfat();
  fill_exfat_cluster(image, 4);
  image.le32(EXFAT_FAT + 4 * 4, 7).le32(EXFAT_FAT + 4 * 7, 0xFFFFFFFF);
  exfat_label(image, exfat_cluster(7), 7, u"CHAINED");
  EXPECT_EQ(read(image)->label, "CHAINED");
}

TEST(VolumeId, ExfatHostileDirectoriesEnd) {
  Image looping = exfat();
  fill_exfat_cluster(looping, 4);
  // Cluster 4 follows itself and is full of file entries, so the search must give up without a
  // label.
  looping.le32(EXFAT_FAT + 4 * 4, 4);
  EXPECT_FALSE(read(looping)->label);
  // Cluster 10 would be the ninth of eight clusters.
  Image beyond = exfat();
  fill_exfat_cluster(beyond, 4);
  beyond.le32(EXFAT_FAT + 4 * 4, 10);
  EXPECT_FALSE(read(beyond)->label);
  // Each pair breaks one limit: 2^8 = 256 is too small a sector, 2^13 = 8192 too large, and 12 +
  // 14 = 26 makes a 64 MiB cluster where exFAT stops at 32 MiB. The label is then not looked for,
  // but the serial still identifies the volume.
  for (auto [sector_shift, cluster_shift] : {std::pair{8, 3}, {13, 0}, {12, 14}}) {
    Image geometry = exfat();
    exfat_label(geometry, exfat_cluster(4) + 64, 4, u"GEOM");
    geometry.byte(108, sector_shift).byte(109, cluster_shift);
    std::optional<VolumeId> id = read(geometry);
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->label) << sector_shift << " " << cluster_shift;
    EXPECT_EQ(id->uuid, exfat_serial());
  }
}

// The boot sector is made to satisfy both tests, so the label shows which ran first: "FATLABEL"
// would mean that FAT was tried before exFAT.
TEST(VolumeId, ExfatIsReadBeforeTheFatTests) {
  Image image = exfat();
  exfat_label(image, exfat_cluster(4) + 64, 5, u"EXFAT");
  // What the FAT12/16 test looks at, in the bytes exFAT keeps zero.
  image.byte(21, 0xF8).byte(38, 0x29).text(43, "FATLABEL   ").text(54, "FAT16   ");
  EXPECT_EQ(read(image)->label, "EXFAT");
}

// The superblock lies at 65536, with the filesystem UUID at 0x20, the magic at 64 and the label at
// 0x12B.
Image btrfs(std::string_view label) {
  Image image(65536 + 4096);
  image.text(65536 + 64, "_BHRfS_M").text(65536 + 0x12B, label);
  put_uuid(image, 65536 + 0x20);
  return image;
}

TEST(VolumeId, BtrfsLabelAndFsid) {
  std::optional<VolumeId> id = read(btrfs("rootfs"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "rootfs");
  EXPECT_EQ(id->uuid, counting_uuid());
  EXPECT_EQ(read(btrfs(""))->label, "");
  // A label that fills its 256 bytes has no terminator: all of it.
  EXPECT_EQ(read(btrfs(std::string(256, 'b')).text(65536 + 0x12B + 256, "after"))->label,
            std::string(256, 'b'));
}

// The superblock at 1024 holds the UUID at 48 and, right after it, the 16-byte name from 64 to 79.
Image erofs(std::string_view name) {
  Image image(4096);
  image.le32(1024, 0xE0F5E1E2).text(1024 + 64, name);
  put_uuid(image, 1024 + 48);
  return image;
}

TEST(VolumeId, ErofsVolumeNameAndUuid) {
  std::optional<VolumeId> id = read(erofs("system"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "system");
  EXPECT_EQ(id->uuid, counting_uuid());
  EXPECT_EQ(read(erofs("sixteen-chars-ab").text(1024 + 80, "xx"))->label, "sixteen-chars-ab");
}

// The name at 124 is UTF-16 and follows the UUID at 108. Its 512 units take 1024 bytes, so the
// image must reach 2172 for a full field.
Image f2fs(std::u16string_view name) {
  Image image(8192);
  image.le32(1024, 0xF2F52010).utf16(1024 + 124, name);
  put_uuid(image, 1024 + 108);
  return image;
}

TEST(VolumeId, F2fsVolumeNameFromUtf16) {
  // The accented letter is one unit and two UTF-8 bytes; U+1F600 is a surrogate pair, which must
  // be joined into one four-byte sequence.
  std::optional<VolumeId> id = read(f2fs(u"data\u00e9\U0001F600"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->label, "data\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(id->uuid, counting_uuid());
  // A surrogate without its partner stands for U+FFFD; the name field holds
  // 512 units and ends there without a terminator.
  EXPECT_EQ(read(f2fs(u"a\xD800z"))->label, "a\xEF\xBF\xBD" "z");
  std::u16string full(512, u'f');
  EXPECT_EQ(read(f2fs(full + u"gh"))->label, std::string(512, 'f'));
}

TEST(VolumeId, CurrentKindsNeedTheirWholeWindow) {
  Image btrfs_cut = btrfs("cut");
  // The btrfs label ends at 0x12B + 256 = 0x22B, so this cut takes away its last byte; the F2FS
  // cut below likewise leaves 1023 of 1024 bytes.
  btrfs_cut.bytes().resize(65536 + 0x22A);
  EXPECT_FALSE(read(btrfs_cut));
  Image f2fs_cut = f2fs(u"cut");
  f2fs_cut.bytes().resize(1024 + 124 + 1023);
  EXPECT_FALSE(read(f2fs_cut));
  Image erofs_small = erofs("tiny");
  // The name field ends exactly at 80, so this is the shortest image that still has to be read.
  erofs_small.bytes().resize(1024 + 80);
  EXPECT_EQ(read(erofs_small)->label, "tiny");
}

// The expected answer is 0 for a label, 1 to go on with the next entry and -1 to end the search.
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
  // The first byte is overwritten after the name is in place, so a case can turn the same entry
  // into an end marker or a deleted one.
  entry.text(0, "LABEL      ").byte(0, c.first).byte(11, c.attribute);
  if (c.nonzero_at != 0) entry.byte(c.nonzero_at, 1);
  std::optional<std::string> label;
  EXPECT_EQ(fat_label_entry(entry.view(), label), c.expected);
  // The label may be set only along with the answer 0; a caller that goes on or stops must not
  // find a leftover name.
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

// The tab is kept and shields the blank in front of it: trimming stops at the first character from
// the end that isn't a space.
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
