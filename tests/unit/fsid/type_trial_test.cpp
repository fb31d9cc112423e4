// SPDX-License-Identifier: MIT
#include "fsid/type_trial.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <vector>

#include "image_builder.h"
#include "support/handles.h"

namespace tarnwick {
namespace {

struct LineCase {
  const char* line;
  const char* name;  // null: the line yields nothing
};

class ListLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ListLine, YieldsTheName) {
  std::optional<std::string> name = fs_list_line_name(GetParam().line);
  if (GetParam().name == nullptr) {
    // As the message is evaluated only on failure, the name is read only when there is one.
    EXPECT_FALSE(name) << *name;
  } else {
    EXPECT_EQ(name, GetParam().name);
  }
}

// The nodev test looks at the first column only and takes any text after the word, so "nodevfs" is
// skipped too. A bare "nodev" line and an indented " nodev proc" both yield the name "nodev".
// Leading blanks are dropped and a name ends at a space or the line end but not at a tab, so "a\tb
// c" gives "a\tb".
INSTANTIATE_TEST_SUITE_P(
    Lines, ListLine,
    ::testing::Values(LineCase{"ext2\n", "ext2"}, LineCase{"\text4\n", "ext4"},
                      LineCase{"  vfat  more\n", "vfat"}, LineCase{"nodev\tproc\n", nullptr},
                      LineCase{"nodev sysfs", nullptr}, LineCase{"nodevfs\n", nullptr},
                      LineCase{"nodev\n", "nodev"}, LineCase{" nodev proc\n", "nodev"},
                      LineCase{"\n", nullptr}, LineCase{"   \t \n", nullptr},
                      LineCase{"a\tb c\n", "a\tb"}, LineCase{"*\n", "*"}, LineCase{"xfs", "xfs"}));

// A line is read at most 99 characters at a time, and each piece counts as a name: 150 gives 99
// and then 51. The nodev line and the empty one are passed over without ending the reading.
TEST(NextFsListName, LongLinesAreReadInPieces) {
  testing::ScratchDir dir;
  std::string long_name(150, 'x');
  dir.write("list", "nodev proc\n\n" + long_name + "\nlast\n");
  UniqueFile list(std::fopen(dir.file("list").c_str(), "r"));
  ASSERT_TRUE(list);
  EXPECT_EQ(next_fs_list_name(list.get()), std::string(99, 'x'));
  EXPECT_EQ(next_fs_list_name(list.get()), std::string(51, 'x'));
  EXPECT_EQ(next_fs_list_name(list.get()), "last");
  EXPECT_EQ(next_fs_list_name(list.get()), std::nullopt);
}

// The result has three values: 1 for listed, 0 for not listed, -1 for a list that cannot be
// opened. A nodev type counts as not listed, and case matters.
TEST(FsListHolds, CountsOnlyDeviceTypes) {
  testing::ScratchDir dir;
  dir.write("filesystems", "nodev\tsysfs\nnodev\ttmpfs\n\text4\n\txfs\n");
  EXPECT_EQ(fs_list_holds(dir.file("filesystems").c_str(), "ext4"), 1);
  EXPECT_EQ(fs_list_holds(dir.file("filesystems").c_str(), "tmpfs"), 0);
  EXPECT_EQ(fs_list_holds(dir.file("filesystems").c_str(), "EXT4"), 0);
  EXPECT_EQ(fs_list_holds(dir.file("missing").c_str(), "ext4"), -1);
}

// The kernel stand-in: each type name answers with its own errno (0 mounts);
// names not in the table fail with ENODEV, as an unknown type does.
std::map<std::string, int> answers;
// Names in the order the mount function received them.
std::vector<std::string> tried;

int fake_kernel_mount(MountCall& call) {
  tried.push_back(*call.type);
  auto answer = answers.find(*call.type);
  int error = answer == answers.end() ? ENODEV : answer->second;
  if (error == 0) return 0;
  errno = error;
  return -1;
}

class TypeTrial : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals outlive a single test, so answers and names from an earlier one must be cleared.
    answers.clear();
    tried.clear();
    call.spec = "/dev/sda1";
    call.node = "/mnt";
    // btrfs, squashfs and erofs are named by the probe, so never tried.
    dir.write("kernel",
              "nodev\tproc\n\text4\n\tvfat\n\tbtrfs\n\tnilfs2\n\tsquashfs\n\terofs\n\thfsplus\n");
  }
  // Returns 0 when a type mounted, 1 when no name worked and -1 when an error ended the trial. The
  // kernel file is passed separately as well, because it decides whether a failing type counts as
  // listed.
  int trial(std::initializer_list<std::string> lists, int verbose = 0) {
    std::vector<std::string> paths;
    for (const std::string& name : lists) paths.push_back(dir.file(name));
    // Pointers are taken only once `paths` is complete; a later push_back could move the strings
    // and leave them dangling.
    std::vector<const char*> list_paths;
    for (const std::string& path : paths) list_paths.push_back(path.c_str());
    std::string kernel = dir.file("kernel");
    return try_fs_type_lists(fake_kernel_mount, call, type, list_paths, kernel.c_str(), verbose);
  }

  testing::ScratchDir dir;
  MountCall call;
  // Starts with a value, so the tests can see that a trial without success clears it.
  std::optional<std::string> type = "stale";
};

// ext2 is left to the probe and vfat fails with EINVAL, which lets the trial go on. The list then
// ends without a star, so nilfs2 in the kernel list is never reached, though it would mount.
TEST_F(TypeTrial, EtcListWithoutStarEndsTheTrial) {
  dir.write("etc", "ext2\nvfat\n");
  answers = {{"vfat", EINVAL}, {"nilfs2", 0}};
  EXPECT_EQ(trial({"etc", "kernel"}), 1);
  EXPECT_EQ(tried, std::vector<std::string>{"vfat"});
  EXPECT_FALSE(type);
  EXPECT_EQ(errno, 0);
}

// The star ends its own list and moves on to the next one, so "ignored" after it is never tried.
TEST_F(TypeTrial, StarGoesOnWithoutRetryingNames) {
  dir.write("etc", "vfat\nnodev ramfs\n*\nignored\n");
  answers = {{"vfat", EINVAL}, {"nilfs2", EINVAL}, {"hfsplus", 0}};
  EXPECT_EQ(trial({"etc", "kernel"}), 0);
  // ext4, btrfs, squashfs and erofs are probe-known, proc is nodev, vfat
  // was tried already.
  EXPECT_EQ(tried, (std::vector<std::string>{"vfat", "nilfs2", "hfsplus"}));
  EXPECT_EQ(type, "hfsplus");
  EXPECT_EQ(call.type, "hfsplus");
}

TEST_F(TypeTrial, MissingEtcListUsesTheKernelList) {
  answers = {{"vfat", EINVAL}, {"nilfs2", 0}};
  EXPECT_EQ(trial({"etc", "kernel"}), 0);
  EXPECT_EQ(tried, (std::vector<std::string>{"vfat", "nilfs2"}));
  EXPECT_EQ(type, "nilfs2");
}

// nosuchfs fails with ENODEV and is not in the kernel list, so its failure does not keep vfat from
// being tried.
TEST_F(TypeTrial, UnlistedTypeErrorGoesOn) {
  dir.write("etc", "nosuchfs\nvfat\n");
  answers = {{"vfat", 0}};
  EXPECT_EQ(trial({"etc", "kernel"}), 0);
  EXPECT_EQ(tried, (std::vector<std::string>{"nosuchfs", "vfat"}));
}

// The kernel lists vfat, so EACCES is taken as the real answer of the mount. nilfs2 would succeed
// but is not tried, and the type is set to the word "guess".
TEST_F(TypeTrial, ListedTypeRealErrorStopsWithGuess) {
  answers = {{"vfat", EACCES}, {"nilfs2", 0}};
  EXPECT_EQ(trial({"etc", "kernel"}), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(type, "guess");
  EXPECT_EQ(tried, std::vector<std::string>{"vfat"});
}

// The same EACCES does not stop the trial here: with no kernel list to open, vfat cannot be shown
// to be listed.
TEST_F(TypeTrial, UnreadableKernelListCountsAsUnlisted) {
  dir.write("etc", "vfat\nnilfs2\n");
  answers = {{"vfat", EACCES}, {"nilfs2", 0}};
  std::string etc = dir.file("etc");
  const char* lists[] = {etc.c_str()};
  EXPECT_EQ(try_fs_type_lists(fake_kernel_mount, call, type, lists, dir.file("gone").c_str(), 0), 0);
  EXPECT_EQ(type, "nilfs2");
}

// Neither file exists in this test, which gives the same result as lists whose names all failed.
TEST_F(TypeTrial, NoListsTriesNothing) {
  EXPECT_EQ(trial({"etc", "gone"}), 1);
  EXPECT_TRUE(tried.empty());
  EXPECT_FALSE(type);
}

// Tried names are remembered within one trial only, so both runs try vfat, nilfs2 and hfsplus, 3 +
// 3 = 6.
TEST_F(TypeTrial, SecondTrialStartsAfresh) {
  answers = {{"vfat", EINVAL}, {"nilfs2", EINVAL}, {"hfsplus", EINVAL}};
  EXPECT_EQ(trial({"kernel"}), 1);
  EXPECT_EQ(trial({"kernel"}), 1);
  EXPECT_EQ(tried.size(), 6u);
}

// The line is printed for each attempt, even though this mount fails.
TEST_F(TypeTrial, VerboseAnnouncesEachTry) {
  dir.write("etc", "vfat\n");
  answers = {{"vfat", EINVAL}};
  ::testing::internal::CaptureStdout();
  trial({"etc"}, 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Trying vfat\n");
}

}  // namespace
}  // namespace tarnwick
