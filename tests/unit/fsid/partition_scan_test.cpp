// SPDX-License-Identifier: MIT
#include "fsid/partition_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsid/partition_table.h"
#include "image_builder.h"

namespace tarnwick {
namespace {

using testing::Image;

// Checks how partitions are found by the UUID and label that their disk's partition table records,
// and how those are matched to device nodes. The PartitionScan fixture builds a small copy of the
// sysfs and /dev layout: disk() and partition() make directories, links and images, listed()
// writes the list of names, and scan() fills the entries that the find functions search.
// gpt_image() and mbr_image() supply the tables. A test calls disk() before partition() for the
// same disk, and listed() before scan().
TEST(PartitionUuidKey, Forms) {
  // The key is the text in lower case, so that either spelling finds the same partition.
  EXPECT_EQ(partition_uuid_key("0123ABCD-4567-89EF-0123-456789ABCDEF"),
            "0123abcd-4567-89ef-0123-456789abcdef");
  EXPECT_EQ(partition_uuid_key("1234ABCD-0A"), "1234abcd-0a");
  // The first three texts are as long as 1234ABCD-0A but have a bad digit, no dash, or the dash
  // one place early. 1234-ABCD is a volume serial that uuid_from_text takes, but it is no
  // partition UUID.
  for (std::string_view bad : {"1234ABCD-0G", "1234ABCD0A1", "1234ABC-D0A", "1234-ABCD", "",
                               "0123abcd-4567-89ef-0123-456789abcdeg",
                               "0123abcd-4567-89ef-0123-456789abcdef0"})
    EXPECT_FALSE(partition_uuid_key(bad)) << bad;
}

// A scratch tree standing in for /proc/partitions, /sys/class/block (links
// into a devices tree where each partition's directory lies in its disk's)
// and /dev, whose "disks" are image files.
class PartitionScan : public ::testing::Test {
 protected:
  // The partition list is named here but not written, so a test that skips listed() plays a system
  // without one.
  void SetUp() override {
    sources.partitions = dir.file("partitions");
    sources.block_dir = dir.file("class_block");
    sources.device_dir = dir.file("dev");
    for (const char* sub : {"class_block", "dev", "devices"}) ::mkdir(dir.file(sub).c_str(), 0755);
  }

  // A disk whose attributes lie in devices/<disk>, with a logical block size.
  void disk(const std::string& name, const Image& image, const char* sector = "512\n") {
    std::string real = dir.file("devices/" + name);
    ::mkdir(real.c_str(), 0755);
    ::mkdir((real + "/queue").c_str(), 0755);
    dir.write("devices/" + name + "/queue/logical_block_size", sector);
    // The link leads from the flat class directory to the real one, as in sysfs. Following it is
    // what shows which disk a partition's directory lies in.
    EXPECT_EQ(::symlink(real.c_str(), (sources.block_dir + "/" + name).c_str()), 0);
    image.save(sources.device_dir + "/" + name);
  }

  // The number is passed as text so that a test can write something that is not a number. No node
  // is made under the device directory, yet the scan lists the partition: its identity comes from
  // the table on the disk.
  void partition(const std::string& disk, const std::string& name, const std::string& number) {
    std::string real = dir.file("devices/" + disk + "/" + name);
    ::mkdir(real.c_str(), 0755);
    dir.write("devices/" + disk + "/" + name + "/partition", number + "\n");
    EXPECT_EQ(::symlink(real.c_str(), (sources.block_dir + "/" + name).c_str()), 0);
  }

  void listed(std::initializer_list<std::string> names) {
    std::string text = "major minor  #blocks  name\n\n";
    for (const std::string& name : names) text += " 259 0 1000 " + name + "\n";
    dir.write("partitions", text);
  }

  std::vector<PartitionIdEntry> scan() {
    std::vector<PartitionIdEntry> list;
    EXPECT_TRUE(scan_partition_sources(sources, list));
    return list;
  }

  std::string node(const std::string& name) { return sources.device_dir + "/" + name; }

  testing::ScratchDir dir;
  PartitionSources sources;
};

// Two GPT entries, in slots 0 and 2 (partitions 1 and 3), and a sealed header.
Image gpt_image(std::uint8_t guid_first, std::u16string_view first, std::u16string_view third) {
  // Room for 40 sectors of 512 bytes. The header is in sector 1 and the 128 entries of 128 bytes
  // run from byte 1024 to 17408.
  Image image(512 * 40);
  image.text(512, "EFI PART").le32(512 + 12, 92).le64(512 + 24, 1).le64(512 + 72, 2);
  image.le32(512 + 80, 128).le32(512 + 84, 128);
  for (auto [slot, name] : {std::pair{0u, first}, {2u, third}}) {
    std::size_t at = 1024 + 128 * slot;
    // A type GUID that is not all zero marks the slot as used; the slots left zero are empty.
    image.byte(at, 0xAF);
    // The GUID bytes count up from guid_first plus the slot, so with 0x40 slot 0 gets 40 to 4F and
    // slot 2 gets 42 to 51. Equal guid_first values give disks with equal UUIDs.
    for (std::size_t i = 0; i < 16; ++i) image.byte(at + 16 + i, static_cast<std::uint8_t>(guid_first + slot + i));
    image.utf16(at + 56, name);
  }
  // The order matters: the checksum of the entries is itself a header field, so it must be in
  // place before the header is summed. The header's own checksum field is still zero at that
  // moment, as GPT requires.
  image.le32(512 + 88, crc32(bytes_from(image.view(), 1024, 128 * 128)));
  image.le32(512 + 16, crc32(bytes_from(image.view(), 512, 92)));
  return image;
}

Image mbr_image(std::uint32_t signature) {
  Image image(4096);
  image.le32(440, signature).byte(446 + 4, 0x83).le32(446 + 8, 1).le32(446 + 12, 4);
  // The chained calls return a reference to the local image, so the move avoids a copy of its
  // bytes.
  return std::move(image.byte(510, 0x55).byte(511, 0xAA));
}

TEST_F(PartitionScan, GptAndMbrPartitionsMapToTheirNodes) {
  disk("vdz", gpt_image(0x40, u"EFI", u"root"));
  partition("vdz", "vdz1", "1");
  partition("vdz", "vdz3", "3");
  disk("sdy", mbr_image(0xCAFE0001));
  partition("sdy", "sdy1", "1");
  listed({"sdy", "sdy1", "vdz", "vdz1", "vdz3"});
  std::vector<PartitionIdEntry> list = scan();
  // Five names are listed but three entries come back, since the whole disks sdy and vdz give
  // none.
  ASSERT_EQ(list.size(), 3u);
  // An MBR partition has no UUID of its own: the key is the disk signature in eight hex digits,
  // then the partition number in two.
  EXPECT_EQ(list[0].uuid, "cafe0001-01");
  EXPECT_EQ(list[0].device, node("sdy1"));
  EXPECT_FALSE(list[0].label);
  EXPECT_EQ(find_by_partition_label(list, "EFI")->device, node("vdz1"));
  EXPECT_EQ(find_by_partition_label(list, "root")->device, node("vdz3"));
  // The bytes 40 to 4F do not read in plain order because the first three groups of a GUID are
  // stored low byte first: 40 41 42 43 reads as 43424140. The last two groups keep their order.
  EXPECT_EQ(find_by_partition_uuid(list, "43424140-4544-4746-4849-4a4b4c4d4e4f")->device,
            node("vdz1"));
  EXPECT_EQ(find_by_partition_label(list, "ROOT"), nullptr);
}

TEST_F(PartitionScan, DuplicatesInListOrder) {
  disk("vdy", gpt_image(0x40, u"data", u"other"));
  partition("vdy", "vdy1", "1");
  disk("vdz", gpt_image(0x40, u"data", u"more"));
  partition("vdz", "vdz1", "1");
  // vdz is listed before vdy, against the order of names and of creation, so the results below
  // show that the list decides which duplicate is first.
  listed({"vdz", "vdz1", "vdy", "vdy1"});
  std::vector<PartitionIdEntry> list = scan();
  EXPECT_EQ(find_by_partition_label(list, "data")->device, node("vdz1"));
  EXPECT_EQ(find_by_partition_label(list, "data", 2)->device, node("vdy1"));
  EXPECT_EQ(find_by_partition_label(list, "data", 3), nullptr);
  std::string uuid = list[0].uuid;
  EXPECT_EQ(find_by_partition_uuid(list, uuid, 2)->device, node("vdy1"));
}

TEST_F(PartitionScan, WhatGivesNoEntry) {
  // A table without the partition's number, a partition whose disk is not
  // listed, a disk whose table does not parse, and a partition whose number
  // is not a number.
  disk("vdw", gpt_image(0x40, u"a", u"b"));
  // The table fills slots for partitions 1 and 3, so number 2 meets an empty slot.
  partition("vdw", "vdw2", "2");
  disk("vdx", gpt_image(0x50, u"unlisted", u"x"));
  partition("vdx", "vdx1", "1");
  Image broken = gpt_image(0x60, u"broken", u"y");
  // Changing one letter of a name after the table was sealed makes the checksum of the entries
  // wrong.
  broken.byte(1024 + 56, 'B');
  disk("vdy", broken);
  partition("vdy", "vdy1", "1");
  disk("vdz", gpt_image(0x70, u"odd", u"z"));
  partition("vdz", "vdz1", "one");
  listed({"vdw", "vdw2", "vdx1", "vdy", "vdy1", "vdz", "vdz1"});
  EXPECT_TRUE(scan().empty());
}

TEST_F(PartitionScan, SectorSizeOfTheDisk) {
  // With sectors of 4096 bytes the header moves to byte 4096 and the entries to 8192. A reader
  // that assumed 512 would find zeros at byte 512 and no table, so the entry below depends on
  // logical_block_size being read.
  Image large(4096 * 4 + 128 * 128);
  large.text(4096, "EFI PART").le32(4096 + 12, 92).le64(4096 + 24, 1).le64(4096 + 72, 2);
  large.le32(4096 + 80, 128).le32(4096 + 84, 128).byte(8192, 1).utf16(8192 + 56, u"4k");
  large.le32(4096 + 88, crc32(bytes_from(large.view(), 8192, 128 * 128)));
  large.le32(4096 + 16, crc32(bytes_from(large.view(), 4096, 92)));
  disk("nvme9n1", large, "4096\n");
  partition("nvme9n1", "nvme9n1p1", "1");
  listed({"nvme9n1", "nvme9n1p1"});
  std::vector<PartitionIdEntry> list = scan();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "4k");
  EXPECT_EQ(list[0].device, node("nvme9n1p1"));
}

TEST_F(PartitionScan, MissingPartitionListIsReportedToTheCaller) {
  std::vector<PartitionIdEntry> list;
  EXPECT_FALSE(scan_partition_sources(sources, list));
}

}  // namespace
}  // namespace tarnwick
