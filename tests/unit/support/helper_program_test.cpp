// SPDX-License-Identifier: MIT
// Finding the helper program of a type, and running one as the caller.
#include "support/helper_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Writes small shell scripts into a scratch directory and uses them as helper programs.
// HelperPrograms is given a path prefix and must find the script for a file system type, while
// run_helper_program must run one and hand back its status. Each test starts with a new directory
// that already holds umount.fake, and the directory is removed afterwards. Because a
// HelperPrograms object remembers its lookups, tests add scripts before the first lookup or make a
// new object.
class HelperProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/helper_program_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // mkdtemp fills in the X characters in place, so the name can be copied only after the call.
    dir_ = pattern;
    make("umount.fake", "#!/bin/sh\nexit 7\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void make(const std::string& name, const std::string& text) {
    // Needed for names with a slash, such as "umount.x/y", whose directory does not exist yet.
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + name).parent_path());
    // The temporary stream closes the file at the end of this statement. A script still open for
    // writing could not be executed.
    std::ofstream(dir_ + "/" + name) << text;
    chmod((dir_ + "/" + name).c_str(), 0755);
  }

  std::string dir_;
};

TEST_F(HelperProgramsTest, FindsTheHelperOfAType) {
  HelperPrograms helpers(dir_ + "/umount.");
  EXPECT_EQ(helpers.find("fake"), dir_ + "/umount.fake");
  EXPECT_EQ(helpers.find("other"), std::nullopt);
}

TEST_F(HelperProgramsTest, ATypeIsANameNeverAPath) {
  // These files do exist, so the empty results below come from the slash in the type and not from
  // a missing helper.
  make("umount.x/y", "#!/bin/sh\n");
  make("elsewhere", "#!/bin/sh\n");
  HelperPrograms helpers(dir_ + "/umount.");
  EXPECT_EQ(helpers.find("x/y"), std::nullopt);
  EXPECT_EQ(helpers.find("fake/../../elsewhere"), std::nullopt);
  make("umount." + std::string(99, 't'), "#!/bin/sh\n");
  make("umount." + std::string(100, 't'), "#!/bin/sh\n");
  // Both files exist here too, so the length alone decides: 99 characters are accepted and 100 are
  // not.
  EXPECT_TRUE(helpers.find(std::string(99, 't')));
  EXPECT_FALSE(helpers.find(std::string(100, 't')));
}

// A type "A.B" falls back to the helper of A, which is told the whole type;
// the helper named for the whole type wins and needs no telling.
TEST_F(HelperProgramsTest, ADottedTypeFallsBackToItsMainType) {
  make("mount.fuse", "#!/bin/sh\n");
  make("mount.fuse.special", "#!/bin/sh\n");
  HelperPrograms helpers(dir_ + "/mount.");
  struct Case {
    std::string type;
    std::optional<std::string> helper;
    std::vector<std::string> words;
  } cases[] = {
      {"fuse.squashfuse", dir_ + "/mount.fuse", {"-t", "fuse.squashfuse"}},
      {"fuse.special", dir_ + "/mount.fuse.special", {}},
      {"fuse", dir_ + "/mount.fuse", {}},
      {"fuseblk.ntfs", std::nullopt, {}},
      {".fuse", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  // The main type is the part before the dot, matched whole: "fuseblk.ntfs" finds nothing while
  // only mount.fuse exists, and ".fuse" has an empty main type. "fuse.squashfuse" falls back to
  // mount.fuse and so gets the words -t fuse.squashfuse.
  for (const Case& c : cases) {
    EXPECT_EQ(helpers.find(c.type), c.helper) << c.type;
    if (c.helper) {
      EXPECT_EQ(helpers.type_words(*c.helper, c.type), c.words) << c.type;
    }
  }
  make("mount.fuseblk", "#!/bin/sh\n");
  // A new object is needed, since helpers has already looked up this type and found nothing.
  EXPECT_EQ(HelperPrograms(dir_ + "/mount.").find("fuseblk.ntfs"), dir_ + "/mount.fuseblk");
}

TEST_F(HelperProgramsTest, LookedForOncePerType) {
  HelperPrograms helpers(dir_ + "/umount.");
  EXPECT_FALSE(helpers.find("late"));
  make("umount.late", "#!/bin/sh\n");
  // A miss is remembered as well as a hit, so the script made after the first lookup stays unseen
  // by this object.
  EXPECT_FALSE(helpers.find("late"));
  EXPECT_TRUE(HelperPrograms(dir_ + "/umount.").find("late"));
}

TEST_F(HelperProgramsTest, RunGivesTheStatusAndOnlyTheStandardDescriptors) {
  EXPECT_EQ(run_helper_program({dir_ + "/umount.fake", "/mnt", "-n"}), 7);
  // Descriptor 5, open here, is closed in the helper.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // If open already returned 5, closing fd would close the very descriptor the test needs.
  if (fd != 5) {
    ASSERT_EQ(dup2(fd, 5), 5);
    close(fd);
  }
  // The script exits with 1 if it sees descriptor 5, otherwise with its argument count, so the 3
  // expected below proves both the closing and the passing of a, b and c.
  make("umount.fds", "#!/bin/sh\n[ -e /proc/self/fd/5 ] && exit 1\nexit \"$#\"\n");
  EXPECT_EQ(run_helper_program({dir_ + "/umount.fds", "a", "b", "c"}), 3);
  close(5);
  make("umount.killed", "#!/bin/sh\nkill -9 $$\n");
  // A helper killed by a signal has no exit status of its own and is reported as 2.
  EXPECT_EQ(run_helper_program({dir_ + "/umount.killed"}), 2);
}

}  // namespace
}  // namespace tarnwick
