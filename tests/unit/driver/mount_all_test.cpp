// SPDX-License-Identifier: MIT
// The keys that put mount-all entries into the same -F group.
#include "driver/mount_all.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Checks which group key mount_group_key derives from an entry's spec and type, where equal keys
// put entries in the same group. The helper fills in a complete entry, with a node and options
// that are the same throughout. Keys of block devices are tested on real device nodes, which takes
// root; server names and entries without a key come from a plain table.
MountEntry entry(const std::string& spec, const std::string& type) {
  MountEntry result;
  result.spec = spec;
  result.node = "/mnt";
  result.type = type;
  result.opts = "defaults";
  return result;
}

class BlockDeviceKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp() before the directory exists and the test body does not run, but
    // TearDown() still does. That is why it checks for an empty scratch_.
    if (::geteuid() != 0) GTEST_SKIP() << "device nodes need root";
    char pattern[] = "/tmp/mount_all_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }
  // Creating the node needs no such disk in the machine, as nothing here opens it.
  std::string node(const char* name, unsigned major_number, unsigned minor_number) {
    std::string path = (scratch_ / name).string();
    EXPECT_EQ(::mknod(path.c_str(), S_IFBLK | 0600, makedev(major_number, minor_number)), 0);
    return path;
  }
  fs::path scratch_;
};

// The key is "#" and the device number in hex with the partition bits cleared. Minors 1, 2 and 15
// of major 3 drop to 0 and give 300; minor 65 drops to 64, hex 40, and gives 340; major 22 is hex
// 16, hence 1600.
TEST_F(BlockDeviceKeyTest, PartitionsOfOneDiskShareAKey) {
  std::string hda1 = node("hda1", 3, 1);
  std::string hda2 = node("hda2", 3, 2);
  std::string hda15 = node("hda15", 3, 15);
  std::string hdb1 = node("hdb1", 3, 65);
  std::string hdc0 = node("hdc0", 22, 0);
  std::optional<std::string> key = mount_group_key(entry(hda1, "ext2"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, "#300");
  EXPECT_EQ(mount_group_key(entry(hda2, "ext3")), key);
  EXPECT_EQ(mount_group_key(entry(hda15, "xfs")), key);
  EXPECT_EQ(mount_group_key(entry(hdb1, "ext2")), std::optional<std::string>("#340"));
  EXPECT_EQ(mount_group_key(entry(hdc0, "ext2")), std::optional<std::string>("#1600"));
}

// The path has no colon, so the nfs rule returns it whole instead of "#300".
TEST_F(BlockDeviceKeyTest, NfsTypeWinsOverTheDevice) {
  std::string hda1 = node("hda1", 3, 1);
  EXPECT_EQ(mount_group_key(entry(hda1, "nfs")), std::optional<std::string>(hda1));
}

struct KeyCase {
  const char* spec;
  const char* type;
  // An empty string is a real key, as for ":/export"; null means the entry has none.
  const char* key;  // null: none
};

class KeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTest, KeyOfTheEntry) {
  std::optional<std::string> key = mount_group_key(entry(GetParam().spec, GetParam().type));
  if (GetParam().key == nullptr) {
    EXPECT_FALSE(key.has_value()) << *key;
  } else {
    EXPECT_EQ(key, std::optional<std::string>(GetParam().key));
  }
}

// The nfs key ends at the first colon, so "server1:/export/b:c" gives "server1". The type must be
// exactly "nfs", and /dev/null shows that an existing device which is not a block device gets no
// key.
INSTANTIATE_TEST_SUITE_P(
    Entries, KeyTest,
    ::testing::Values(KeyCase{"server1:/export/a", "nfs", "server1"},
                      KeyCase{"server1:/export/b:c", "nfs", "server1"},
                      KeyCase{"noserver", "nfs", "noserver"},
                      KeyCase{":/export", "nfs", ""},
                      KeyCase{"server1:/export/a", "nfs4", nullptr},
                      KeyCase{"none", "tmpfs", nullptr},
                      KeyCase{"proc", "proc", nullptr},
                      KeyCase{"/dev/null", "ext2", nullptr},
                      KeyCase{"/nonexistent/device", "ext2", nullptr}));

}  // namespace
}  // namespace tarnwick
