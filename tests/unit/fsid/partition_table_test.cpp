// SPDX-License-Identifier: MIT
#include "fsid/partition_table.h"

#include <gtest/gtest.h>

#include "image_builder.h"

namespace tarnwick {
namespace {

using testing::Image;

// The EFI system partition type GUID as GPT stores it, and its text.
constexpr std::uint8_t ESP_ON_DISK[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                          0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
// The first three fields are stored little-endian and so read backwards in the text: 28 73 2A C1
// becomes c12a7328, 1F F8 becomes f81f, D2 11 becomes 11d2. The last eight bytes keep their stored
// order.
constexpr char ESP_TEXT[] = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";

struct GptPart {
  std::uint32_t index;  // slot in the entry array; the partition number is index + 1
  // The partition's unique GUID is sixteen bytes counting up from this one, so a swapped byte
  // shows in the text.
  std::uint8_t guid_first;
  std::u16string name;
};

// A GPT disk: the header at LBA 1, the entry array from LBA 2. Cases change
// fields and call seal() to give the header and array valid CRCs again.
class GptDisk {
 public:
  // The image holds one sector before the header, the header sector, the whole array and one spare
  // sector. With the defaults that is 1024 + 128 * 128 + 512 = 17920 bytes.
  explicit GptDisk(std::vector<GptPart> parts, std::uint32_t count = 128,
                   std::uint32_t entry_size = 128, std::size_t sector = 512)
      : sector_(sector), image_(sector * 2 + std::size_t{count} * entry_size + sector) {
    // The header size of 92 written at offset 12 is also the length seal() hashes, so the two must
    // change together.
    image_.text(sector, "EFI PART").le32(sector + 8, 0x00010000).le32(sector + 12, 92);
    image_.le64(sector + 24, 1).le64(sector + 72, 2).le32(sector + 80, count);
    image_.le32(sector + 84, entry_size);
    for (const GptPart& part : parts) {
      std::size_t at = array() + std::size_t{part.index} * entry_size;
      // A type GUID that is not zero marks the slot as used; slots no part names stay all zero.
      for (std::size_t i = 0; i < 16; ++i) image_.byte(at + i, ESP_ON_DISK[i]);
      for (std::size_t i = 0; i < 16; ++i) image_.byte(at + 16 + i, static_cast<std::uint8_t>(part.guid_first + i));
      image_.utf16(at + 56, part.name);
    }
    seal();
  }

  std::size_t header() const { return sector_; }
  std::size_t array() const { return sector_ * 2; }
  Image& image() { return image_; }

  // The array CRC lies inside the header bytes, so it must be stored before the header CRC is
  // computed. The header CRC field is zeroed first because GPT defines that CRC with its own field
  // as zero. Count and entry size come from the image, so a case that changed them gets a CRC over
  // the changed extent.
  void seal() {
    std::uint32_t count = le32(image_.view(), header() + 80);
    std::uint32_t size = le32(image_.view(), header() + 84);
    image_.le32(header() + 88, crc32(bytes_from(image_.view(), array(), std::size_t{count} * size)));
    image_.le32(header() + 16, 0);
    image_.le32(header() + 16, crc32(bytes_from(image_.view(), header(), 92)));
  }

  // The table is read with the sector size the disk was built with; a case that wants another size
  // has to make its own source.
  std::optional<PartitionTable> read() {
    MemorySource source(image_.view());
    return read_partition_table(source, sector_);
  }

 private:
  std::size_t sector_;
  Image image_;
};

TEST(Crc32, CheckValue) {
  std::string_view check = "123456789";
  Bytes bytes(reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
  // This is the published check value of CRC-32 for these nine digits. The second form hashes
  // "1234" first and passes that result in as the start for "56789".
  EXPECT_EQ(crc32(bytes), 0xCBF43926u);
  // Continued over two pieces, the same.
  EXPECT_EQ(crc32(bytes.subspan(4), crc32(bytes.first(4))), 0xCBF43926u);
}

TEST(GptGuidText, MixedEndianFields) {
  EXPECT_EQ(gpt_guid_text(Bytes(ESP_ON_DISK), 0), ESP_TEXT);
  // The second argument is a byte offset. From offset 1 only 15 of the 16 bytes are left, and the
  // result is the all-zero GUID instead of a read past the end.
  EXPECT_EQ(gpt_guid_text(Bytes(ESP_ON_DISK), 1), "00000000-0000-0000-0000-000000000000");
}

// Slot 1 is left unused and still takes up its number, so slots 0, 2 and 3 become partitions 1, 3
// and 4.
TEST(PartitionTable, GptEntriesNumberedBySlot) {
  GptDisk disk({{0, 0x10, u"EFI system"}, {2, 0x20, u"d\u00e9j\u00e0"}, {3, 0x30, u""}});
  std::optional<PartitionTable> table = disk.read();
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->gpt);
  ASSERT_EQ(table->entries.size(), 3u);
  EXPECT_EQ(table->entries[0].number, 1u);
  // Bytes 10 11 12 13 read backwards as 13121110, and the next two pairs likewise; from 18 on the
  // order is as stored.
  EXPECT_EQ(table->entries[0].uuid, "13121110-1514-1716-1819-1a1b1c1d1e1f");
  EXPECT_EQ(table->entries[0].name, "EFI system");
  EXPECT_EQ(table->entries[1].number, 3u);
  EXPECT_EQ(table->entries[1].name, "d\xC3\xA9j\xC3\xA0");
  EXPECT_EQ(table->entries[2].number, 4u);
  // An empty name is reported as no name, not as an empty string.
  EXPECT_FALSE(table->entries[2].name);
}

// The name field is 36 units of two bytes, from 56 up to the entry's end at 128. A name that fills
// it has no terminating zero, so the reader has to stop by count.
TEST(PartitionTable, GptNameOfAllItsUnits) {
  GptDisk disk({{0, 1, std::u16string(36, u'n')}});
  // The next field after the name belongs to the next entry.
  disk.image().utf16(disk.array() + 128 + 56, u"next");
  // The write above changed the array, so without a new seal the CRC check would refuse the disk.
  disk.seal();
  EXPECT_EQ(disk.read()->entries[0].name, std::string(36, 'n'));
}

TEST(PartitionTable, GptOnLargeSectors) {
  // With 4096-byte sectors the header is at byte 4096 and the array at 8192. A reader assuming 512
  // looks for the header at byte 512 and finds zeros there.
  GptDisk disk({{0, 1, u"big"}}, 128, 128, 4096);
  EXPECT_EQ(disk.read()->entries.at(0).name, "big");
  MemorySource source(disk.image().view());
  // Read as a disk of 512-byte sectors it has no table.
  EXPECT_FALSE(read_partition_table(source, 512));
}

TEST(PartitionTable, GptCrcMismatchIsNoTable) {
  GptDisk header({{0, 1, u"root"}});
  // Flipping the lowest bit of the stored header CRC leaves the other header fields as they were.
  header.image().byte(header.header() + 16, header.image().view()[header.header() + 16] ^ 1);
  EXPECT_FALSE(header.read());

  GptDisk entries({{0, 1, u"root"}});
  // The header still matches its own CRC here, so only the check of the array can refuse this
  // disk.
  entries.image().utf16(entries.array() + 56, u"ROOT");  // changed after sealing
  EXPECT_FALSE(entries.read());
}

// 4096 slots is the largest count accepted, and its last slot, 4095, becomes number 4096. One slot
// more is refused although the disk is sealed and large enough.
TEST(PartitionTable, GptEntryCountBound) {
  GptDisk most({{4095, 1, u"last"}}, 4096);
  ASSERT_TRUE(most.read());
  EXPECT_EQ(most.read()->entries.at(0).number, 4096u);
  GptDisk above({{4096, 1, u"beyond"}}, 4097);
  EXPECT_FALSE(above.read());
}

TEST(PartitionTable, GptWithoutEntries) {
  // A count of zero gives a table with no entries, which is different from no table at all.
  GptDisk disk({}, 0);
  std::optional<PartitionTable> table = disk.read();
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->entries.empty());
}

struct HeaderCase {
  const char* name;
  std::size_t at;       // within the header
  std::uint64_t value;  // written as LE32, or LE64 at 24 and 72
};

class GptHeaderField : public ::testing::TestWithParam<HeaderCase> {};

// One field of a readable disk is changed per case. Sealing again matters, since a stale CRC alone
// would already give no table.
TEST_P(GptHeaderField, ImpossibleValueIsNoTable) {
  GptDisk disk({{0, 1, u"root"}});
  const HeaderCase& c = GetParam();
  if (c.at == 24 || c.at == 72) disk.image().le64(disk.header() + c.at, c.value);
  else disk.image().le32(disk.header() + c.at, static_cast<std::uint32_t>(c.value));
  disk.seal();
  EXPECT_FALSE(disk.read());
}

// 91 is one byte under the 92-byte header and 513 one over the sector. LBA 1000 is byte 512000,
// far past the 17920-byte image. The overflowing LBA is 2^56 - 1: times 512 it wraps in 64 bits to
// 2^64 - 512, and adding the 16384-byte array wraps again to 15872, which would look like an end
// inside the image.
INSTANTIATE_TEST_SUITE_P(
    Fields, GptHeaderField,
    ::testing::Values(HeaderCase{"header_size_91", 12, 91}, HeaderCase{"header_size_513", 12, 513},
                      HeaderCase{"not_at_lba_1", 24, 2}, HeaderCase{"entries_past_the_end", 72, 1000},
                      HeaderCase{"entries_lba_overflows", 72, ~std::uint64_t{0} / 256},
                      HeaderCase{"entry_size_100", 84, 100}, HeaderCase{"entry_size_384", 84, 384},
                      HeaderCase{"entry_size_2048", 84, 2048}),
    [](const auto& info) { return std::string(info.param.name); });

// An MBR with the given primary entries: (slot, type, start, sectors).
struct MbrEntry {
  // Runs from 0 to 3; slot 3 starts at 494 and ends at 510, right before the signature.
  std::size_t slot;
  std::uint8_t type;
  std::uint32_t start;
  std::uint32_t sectors;
};

// Here `sector` is a byte offset, not a sector number, so callers multiply by 512. Boot flag and
// CHS fields are left alone. The returned image lets a caller chain further writes.
Image& mbr_entries(Image& image, std::size_t sector, std::initializer_list<MbrEntry> entries) {
  for (const MbrEntry& e : entries) {
    std::size_t at = sector + 446 + 16 * e.slot;
    image.byte(at + 4, e.type).le32(at + 8, e.start).le32(at + 12, e.sectors);
  }
  return image.byte(sector + 510, 0x55).byte(sector + 511, 0xAA);
}

std::optional<PartitionTable> read_512(const Image& image) {
  MemorySource source(image.view());
  return read_partition_table(source, 512);
}

std::vector<std::string> uuids(const PartitionTable& table) {
  std::vector<std::string> found;
  for (const PartitionEntry& entry : table.entries) found.push_back(entry.uuid);
  return found;
}

TEST(PartitionTable, MbrPrimariesAndLogicals) {
  Image image(512 * 400);
  image.le32(440, 0x1234ABCD);
  // The primaries at 2048 and 3000 start beyond this 400-sector image and are listed all the same.
  mbr_entries(image, 0, {{0, 0x83, 2048, 100}, {1, 0x05, 100, 300}, {3, 0x0C, 3000, 10}});
  // Extended boot records at 100 and 200: a logical partition each, the
  // first linking to the second (relative to the extended partition).
  mbr_entries(image, 512 * 100, {{0, 0x83, 1, 50}, {1, 0x05, 100, 60}});
  // Start 100 in the first record counts from the extended partition at 100, which gives 200. This
  // record has no link, so the chain ends here.
  mbr_entries(image, 512 * 200, {{0, 0x82, 1, 50}});
  std::optional<PartitionTable> table = read_512(image);
  ASSERT_TRUE(table);
  EXPECT_FALSE(table->gpt);
  // The number is appended to the disk signature from offset 440. Logical partitions count from 5
  // and follow directly after their extended partition, before slot 3; the empty slot 2 leaves
  // number 3 out.
  EXPECT_EQ(uuids(*table), (std::vector<std::string>{"1234abcd-01", "1234abcd-02", "1234abcd-05",
                                                     "1234abcd-06", "1234abcd-04"}));
  std::vector<unsigned> numbers;
  for (const PartitionEntry& entry : table->entries) {
    numbers.push_back(entry.number);
    EXPECT_FALSE(entry.name);
  }
  EXPECT_EQ(numbers, (std::vector<unsigned>{1, 2, 5, 6, 4}));
}

TEST(PartitionTable, MbrLoopingChainEnds) {
  Image image(512 * 200);
  mbr_entries(image, 0, {{0, 0x0F, 100, 50}});
  // The record links to itself: every visit adds a partition, up to 255.
  mbr_entries(image, 512 * 100, {{0, 0x83, 1, 10}, {1, 0x05, 0, 10}});
  std::optional<PartitionTable> table = read_512(image);
  ASSERT_TRUE(table);
  // The extended partition itself plus logical numbers 5 to 255 makes 252 entries.
  EXPECT_EQ(table->entries.size(), 1u + (255 - 5 + 1));
  // The suffix is hexadecimal, 255 being ff, and a zero disk signature is still printed.
  EXPECT_EQ(table->entries.back().uuid, "00000000-ff");
}

// In turn: no 55 AA signature, a protective entry with no GPT behind it, a status byte of 0x33 in
// slot 1 where only 0x00 or 0x80 is valid, and an image shorter than one sector.
TEST(PartitionTable, WhatIsNoMbr) {
  Image empty(4096);
  EXPECT_FALSE(read_512(empty));
  Image protective(4096);
  mbr_entries(protective, 0, {{0, 0xEE, 1, 1000}});
  EXPECT_FALSE(read_512(protective));
  Image boot_code(4096);
  mbr_entries(boot_code, 0, {{0, 0x83, 1, 1000}}).byte(446 + 16, 0x33);
  EXPECT_FALSE(read_512(boot_code));
  EXPECT_FALSE(read_512(Image(300)));
}

// The MBR here is readable by itself, but the GPT signature is still in place. Changing the count
// from 128 to 3 breaks the header CRC, and the result must be no table instead of the MBR's
// partitions.
TEST(PartitionTable, BrokenGptDoesNotFallBackToTheMbr) {
  GptDisk disk({{0, 1, u"root"}});
  mbr_entries(disk.image(), 0, {{0, 0x83, 1, 1000}});
  disk.image().byte(disk.header() + 80, 3);  // entry count changed, CRC not
  EXPECT_FALSE(disk.read());
}

}  // namespace
}  // namespace tarnwick
