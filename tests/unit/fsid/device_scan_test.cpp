// SPDX-License-Identifier: MIT
#include "fsid/device_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "image_builder.h"

namespace tarnwick {
namespace {

using testing::Image;

// Checks how texts become UUIDs and how a scan of the system's device lists becomes a list that
// can be searched by label, UUID or device path. The text tests call uuid_from_text directly. The
// scan tests share the DeviceScan fixture, whose sources point into a scratch directory: a test
// saves volume images under the device directory, writes the list files that name them, calls
// scan() and tries the find functions on the result. Images and lists must be in place before
// scan() runs, because it reads them then.
struct UuidCase {
  const char* text;
  bool valid;
};

class UuidText : public ::testing::TestWithParam<UuidCase> {};

TEST_P(UuidText, ParsesOrRefuses) {
  EXPECT_EQ(uuid_from_text(GetParam().text).has_value(), GetParam().valid) << GetParam().text;
}

// Several refused texts have a valid length, 36 or 9 characters, so length alone cannot reject
// them: one has its second dash moved to the end, one ends in a space, and one starts with a dash
// where a digit belongs.
INSTANTIATE_TEST_SUITE_P(
    Texts, UuidText,
    ::testing::Values(UuidCase{"0123abcd-4567-89ef-0123-456789abcdef", true},
                      UuidCase{"0123ABCD-4567-89EF-0123-456789ABCDEF", true},
                      UuidCase{"0123abcd-456789ef-0123-456789abcdef-", false},
                      UuidCase{"0123abcd-4567-89ef-0123-456789abcde", false},
                      UuidCase{"0123abcd-4567-89ef-0123-456789abcdef0", false},
                      UuidCase{"0123abcg-4567-89ef-0123-456789abcdef", false},
                      UuidCase{"0123abcd-4567-89ef-0123-456789abcde ", false},
                      UuidCase{"-123abcd-4567-89ef-0123-456789abcdef", false},
                      UuidCase{"", false},
                      // The serial form of FAT and exFAT volumes.
                      UuidCase{"1234-ABCD", true}, UuidCase{"1234-abcd", true},
                      UuidCase{"12345ABCD", false}, UuidCase{"123-4ABCD", false},
                      UuidCase{"1234-ABCG", false}, UuidCase{"1234-ABC", false},
                      UuidCase{"1234-ABCDE", false}, UuidCase{"1234--BCD", false}));

TEST(UuidText, BytesInTextOrder) {
  // Four bytes are given and the others are zero, which matches the zero digits of the long form.
  Uuid expected{0x12, 0x34, 0xAB, 0xCD};
  EXPECT_EQ(uuid_from_text("1234abcd-0000-0000-0000-000000000000"), expected);
  EXPECT_EQ(uuid_from_text("1234ABCD-0000-0000-0000-000000000000"), expected);
  // A FAT volume's serial 1234-ABCD is entered as this very UUID.
  EXPECT_EQ(uuid_from_text("1234-ABCD"), expected);
  EXPECT_EQ(uuid_from_text("1234-abcd"), expected);
}

// Dashes beyond the four fixed ones: each one skipped would move the digits
// past the end of the 36 characters. The text sits in a heap buffer of
// exactly its size, so the sanitizer sees a read past it.
TEST(UuidText, ExtraDashesAreBadDigitsAndNothingPastTheTextIsRead) {
  // Each text is 36 characters long, so a check of the length does not catch it.
  for (std::string_view text : {"0b5c3d7e-1111-4222-8333-7e-1111-4222",
                                "0123abcd-4567-89ef-0123-456789abcde-",
                                "0123abcd-4567-89ef-0123--56789abcdef",
                                "0123abcd--567-89ef-0123-456789abcdef"}) {
    // No NUL is added: the view carries the length, and the first byte after the text already lies
    // outside the allocation.
    std::unique_ptr<char[]> exact(new char[text.size()]);
    std::copy(text.begin(), text.end(), exact.get());
    EXPECT_FALSE(uuid_from_text(std::string_view(exact.get(), text.size()))) << text;
  }
}

TEST(DeviceByUuid, MalformedTextNamesNoDevice) {
  // The command refuses such a text ("mount: bad UUID") before it looks.
  EXPECT_FALSE(device_by_uuid("0123abcd-4567x89ef-0123-456789abcdef"));
}

TEST(XvmDataName, BothWordsAnywhere) {
  // The two words may come in either order with other text around them. xvm-log has just one of
  // them and is refused.
  EXPECT_TRUE(is_xvm_data_name("xvm/vol/data"));
  EXPECT_TRUE(is_xvm_data_name("datapart-xvm"));
  EXPECT_FALSE(is_xvm_data_name("xvm-log"));
  EXPECT_FALSE(is_xvm_data_name("sda"));
}

// A scan over a scratch directory standing in for /proc and /dev: each
// "device" is an ext2 superblock image with its own label and UUID.
class DeviceScan : public ::testing::Test {
 protected:
  // Sets four paths but creates just the device directory. A test that writes no evms or VGs entry
  // thus plays a system without that source.
  void SetUp() override {
    sources.evms_volumes = dir.file("evms");
    sources.partitions = dir.file("partitions");
    sources.lvm_groups = dir.file("VGs");
    sources.device_dir = dir.file("dev");
    ::mkdir(sources.device_dir.c_str(), 0755);
  }

  // Offsets count from the superblock at byte 1024: magic at 56, UUID at 104, label at 120. One
  // UUID byte is set and the rest stay zero, so a device made with 2 is found as Uuid{2}. A name
  // with a slash, such as vg0/root, needs its directory made first.
  void device(const std::string& name, std::string_view label, std::uint8_t uuid_first) {
    Image image(4096);
    image.le16(1024 + 56, 0xEF53).text(1024 + 120, label).byte(1024 + 104, uuid_first);
    image.save(sources.device_dir + "/" + name);
  }

  std::vector<std::string> devices(const std::vector<DeviceIdEntry>& list) {
    std::vector<std::string> names;
    // Cuts off the device directory and the slash after it, so that vg0/root keeps its group name.
    // Each entry must therefore lie under device_dir.
    for (const DeviceIdEntry& entry : list) names.push_back(entry.device.substr(sources.device_dir.size() + 1));
    return names;
  }

  std::vector<DeviceIdEntry> scan() {
    std::vector<DeviceIdEntry> list;
    EXPECT_TRUE(scan_device_sources(sources, list));
    return list;
  }

  testing::ScratchDir dir;
  DeviceSources sources;
};

// /proc/partitions starts with a heading and an empty line, which the scan has to pass over.
constexpr char HEADING[] = "major minor  #blocks  name\n\n";

TEST_F(DeviceScan, PartitionsMdFirstAndPlaceholdersSkipped) {
  device("sda", "whole", 1);
  device("sda1", "home", 2);
  device("sda2", "extended", 3);
  device("sdb1", "other", 4);
  device("md0", "raid", 2);
  // sda and sda2 have good images, so their absence from the result comes from skipping: sda is
  // the whole disk and sda2 has the size of 1 block that Linux shows for an extended partition.
  // sdc1 has no image and drops out for that reason.
  dir.write("partitions", std::string(HEADING) +
                              "   8        0   10000 sda\n"
                              "   8        1    5000 sda1\n"
                              "   8        2       1 sda2\n"
                              "   8       17    5000 sdb1\n"
                              "   9        0    5000 md0\n"
                              "   8       33    5000 sdc1\n");
  std::vector<DeviceIdEntry> list = scan();
  EXPECT_EQ(devices(list), (std::vector<std::string>{"md0", "sda1", "sdb1"}));
  // md0 and sda1 both carry this UUID, as a mirror and its member may. With md devices first in
  // the list, the search gives the array and not the member, although md0 comes later in the file.
  Uuid shared{2};
  ASSERT_NE(find_by_uuid(list, shared), nullptr);
  EXPECT_EQ(find_by_uuid(list, shared)->device, sources.device_dir + "/md0");
  EXPECT_EQ(find_by_label(list, "home")->label, "home");
}

TEST_F(DeviceScan, DuplicateLabelsInListOrder) {
  for (std::string name : {"loop1", "loop2", "loop3", "loop4"}) device(name, name == "loop2" ? "solo" : "home", 7);
  dir.write("partitions", std::string(HEADING) +
                              "   7   1   64 loop1\n   7   2   64 loop2\n"
                              "   7   3   64 loop3\n   7   4   64 loop4\n");
  std::vector<DeviceIdEntry> list = scan();
  EXPECT_EQ(find_by_label(list, "home")->device, sources.device_dir + "/loop1");
  // Matches are counted from 1 and other labels do not count: home is on loop1, loop3 and loop4,
  // so the second is loop3.
  EXPECT_EQ(find_by_label(list, "home", 2)->device, sources.device_dir + "/loop3");
  EXPECT_EQ(find_by_label(list, "solo", 2), nullptr);
  EXPECT_EQ(find_by_label(list, "HOME"), nullptr);
  EXPECT_EQ(find_by_device(list, sources.device_dir + "/loop2")->label, "solo");
  // Paths are compared as text, so a doubled slash finds nothing although it names the same file.
  EXPECT_EQ(find_by_device(list, sources.device_dir + "//loop2"), nullptr);
}

TEST_F(DeviceScan, LongPartitionLinesAreReadInPieces) {
  device("sda1", "first", 1);
  // 120 characters of padding: the line is read as two pieces and neither
  // parses as a partition.
  dir.write("partitions", std::string(HEADING) + "   8 1 5000 " + std::string(120, ' ') + "sda1\n" +
                              "   8 1 5000 sda1\n");
  // The single entry comes from the second line, so the pieces of the first neither add an entry
  // nor end the scan.
  EXPECT_EQ(devices(scan()), std::vector<std::string>{"sda1"});
}

TEST_F(DeviceScan, EvmsListIsTheOnlySource) {
  device("sda1", "home", 1);
  device("evms1", "volume", 2);
  dir.write("partitions", std::string(HEADING) + "   8 1 5000 sda1\n");
  // sda1 has a good image and is in the partition list, so its absence shows that the EVMS list
  // replaces the other source. The device is the last field of a line, and a line that does not
  // parse is passed over without failing the scan.
  dir.write("evms", "117 0 2048 active rw " + sources.device_dir + "/evms1\nbad line\n");
  std::vector<DeviceIdEntry> list = scan();
  EXPECT_EQ(devices(list), std::vector<std::string>{"evms1"});
}

TEST_F(DeviceScan, LvmVolumesFollowThePartitions) {
  device("sda1", "home", 1);
  ::mkdir((sources.device_dir + "/vg0").c_str(), 0755);
  device("vg0/root", "lvroot", 3);
  dir.write("partitions", std::string(HEADING) + "   8 1 5000 sda1\n");
  ::mkdir(sources.lvm_groups.c_str(), 0755);
  ::mkdir((sources.lvm_groups + "/vg0").c_str(), 0755);
  ::mkdir((sources.lvm_groups + "/vg0/LVs").c_str(), 0755);
  // The file is empty because its name is what matters: group vg0 and volume root give the device
  // vg0/root.
  dir.write("VGs/vg0/LVs/root", "");
  ::mkdir((sources.lvm_groups + "/broken").c_str(), 0755);
  ::testing::internal::CaptureStderr();
  std::vector<DeviceIdEntry> list = scan();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(devices(list), (std::vector<std::string>{"sda1", "vg0/root"}));
  // The group named broken has no LVs directory. That puts a message on stderr, but the scan still
  // succeeds and keeps the volumes of vg0. The rfind at position 0 tests for a prefix.
  EXPECT_EQ(err.rfind("mount (init_lvm): ", 0), 0u) << err;
}

TEST_F(DeviceScan, MissingPartitionListIsReportedToTheCaller) {
  std::vector<DeviceIdEntry> list;
  // Neither an EVMS list nor a partition list exists here, so the scan has no source to start
  // from.
  EXPECT_FALSE(scan_device_sources(sources, list));
  EXPECT_TRUE(list.empty());
}

TEST_F(DeviceScan, UnlabelledFatIsFoundByItsSerialOnly) {
  Image fat(8192);
  fat.le16(11, 512).byte(13, 1).le16(14, 1).byte(16, 2).le16(17, 16).byte(21, 0xF8).le16(22, 1);
  // The serial is stored low byte first, as CD AB 34 12, while the text 1234-ABCD parses to 12 34
  // AB CD. The search below succeeds because the scan enters the bytes in text order. The label NO
  // NAME is what FAT writes for a volume without one, so the entry gets no label.
  fat.byte(38, 0x29).le32(39, 0x1234ABCD).text(43, "NO NAME    ").text(54, "FAT16   ");
  fat.byte(510, 0x55).byte(511, 0xAA);
  fat.save(sources.device_dir + "/sda1");
  device("sda2", "", 9);
  dir.write("partitions", std::string(HEADING) + "   8 1 5000 sda1\n   8 2 5000 sda2\n");
  std::vector<DeviceIdEntry> list = scan();
  ASSERT_NE(find_by_uuid(list, *uuid_from_text("1234-ABCD")), nullptr);
  EXPECT_EQ(find_by_uuid(list, *uuid_from_text("1234-ABCD"))->device, sources.device_dir + "/sda1");
  EXPECT_FALSE(find_by_device(list, sources.device_dir + "/sda1")->label);
  // An empty label is a label (ext2 has its field); no label matches none.
  EXPECT_EQ(find_by_label(list, "")->device, sources.device_dir + "/sda2");
  // sda1 would be the second match if a missing label counted as an empty one.
  EXPECT_EQ(find_by_label(list, "", 2), nullptr);
}

TEST_F(DeviceScan, UnreadableDevicesAreNotEntered) {
  device("sda1", "home", 1);
  // At 100 bytes the image ends before a superblock at 1024 could start. sda3 is listed but has no
  // file at all; neither stops the scan.
  Image(100).save(sources.device_dir + "/sda2");
  dir.write("partitions", std::string(HEADING) + "   8 1 5000 sda1\n   8 2 5000 sda2\n   8 3 5000 sda3\n");
  EXPECT_EQ(devices(scan()), std::vector<std::string>{"sda1"});
}

}  // namespace
}  // namespace tarnwick
