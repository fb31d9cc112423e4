// SPDX-License-Identifier: MIT
#include "support/caller_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace tarnwick {
namespace {

// A scratch tree:  dir/  dir/sub/  dir/file  dir/link -> sub
//                  dir/dangling -> missing   dir/via -> dir (a directory link)
class OpenWithoutSymlinks : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/caller_access_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_EQ(mkdir((root_ + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/dir/sub").c_str(), 0755), 0);
    close(open((root_ + "/dir/file").c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(symlink("sub", (root_ + "/dir/link").c_str()), 0);
    ASSERT_EQ(symlink("missing", (root_ + "/dir/dangling").c_str()), 0);
    // The link points to the directory that holds it, so dir/via/sub names dir/sub but passes a
    // link in the middle of the path.
    ASSERT_EQ(symlink(".", (root_ + "/dir/via").c_str()), 0);
  }
  // remove_all deletes links without following them, so via cannot lead it round in a circle.
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The walk (true) or the call that may use openat2 (false).
  UniqueFd open_path(const std::string& path, int flags, int dir = AT_FDCWD) {
    return GetParam() ? open_without_symlinks_by_walk(path, flags, dir)
                      : open_without_symlinks(path, flags, dir);
  }

  // 0 when the open succeeded onto the same object as a plain stat of
  // `expected`; else the errno.
  int outcome(const std::string& path, int flags, const std::string& expected = "") {
    errno = 0;
    UniqueFd fd = open_path(path, flags);
    // errno is read straight after the failed open, before another call can change it.
    if (!fd) return errno;
    struct stat opened, named;
    EXPECT_EQ(fstat(fd.get(), &opened), 0);
    EXPECT_EQ(stat(expected.c_str(), &named), 0) << expected;
    // Equal inode numbers show that the open landed on the named object, which a valid descriptor
    // alone would not prove.
    EXPECT_EQ(opened.st_ino, named.st_ino) << path;
    return 0;
  }

  std::string root_;
};

// Doubled slashes, "." and a trailing slash change nothing, and ".." is allowed: dir/sub/.. opens
// dir.
TEST_P(OpenWithoutSymlinks, ReachesWhatHasNoLinkOnTheWay) {
  EXPECT_EQ(outcome(root_ + "/dir/sub", O_PATH, root_ + "/dir/sub"), 0);
  EXPECT_EQ(outcome(root_ + "//dir/./sub/", O_PATH, root_ + "/dir/sub"), 0);
  EXPECT_EQ(outcome(root_ + "/dir/sub/..", O_PATH | O_DIRECTORY, root_ + "/dir"), 0);
  EXPECT_EQ(outcome(root_ + "/dir/file", O_RDONLY, root_ + "/dir/file"), 0);
  EXPECT_EQ(outcome("/", O_PATH, "/"), 0);
}

// The link is refused before its target matters: a dangling one gives ELOOP, not ENOENT, and
// neither O_DIRECTORY nor a trailing slash makes the open follow it.
TEST_P(OpenWithoutSymlinks, RefusesEveryLink) {
  EXPECT_EQ(outcome(root_ + "/dir/link", O_PATH), ELOOP);
  EXPECT_EQ(outcome(root_ + "/dir/link", O_RDONLY | O_DIRECTORY), ELOOP);
  EXPECT_EQ(outcome(root_ + "/dir/dangling", O_PATH), ELOOP);
  EXPECT_EQ(outcome(root_ + "/dir/via/sub", O_PATH), ELOOP);
  EXPECT_EQ(outcome(root_ + "/dir/link/", O_PATH), ELOOP);
}

// Ordinary failures keep their usual errno, so callers can tell a missing name or a file used as a
// directory from a refused link.
TEST_P(OpenWithoutSymlinks, ReportsWhatOpenReports) {
  EXPECT_EQ(outcome(root_ + "/dir/missing", O_PATH), ENOENT);
  EXPECT_EQ(outcome(root_ + "/dir/file/x", O_PATH), ENOTDIR);
  EXPECT_EQ(outcome("", O_PATH), ENOENT);
}

TEST_P(OpenWithoutSymlinks, RelativePathsStartAtTheGivenDirectory) {
  UniqueFd dir(open((root_ + "/dir").c_str(), O_PATH | O_DIRECTORY));
  ASSERT_TRUE(dir);
  UniqueFd sub = open_path("sub", O_PATH, dir.get());
  EXPECT_TRUE(sub);
  // Cleared so that the ELOOP below can only come from the open of the link.
  errno = 0;
  EXPECT_FALSE(open_path("link", O_PATH, dir.get()));
  EXPECT_EQ(errno, ELOOP);
}

// Bool() yields false and true, and the lambda turns them into readable test name suffixes.
INSTANTIATE_TEST_SUITE_P(BothWays, OpenWithoutSymlinks, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

// The directory holding a path's last component, opened through no link,
// and the component's name: what an unmount for a caller names the node by.
TEST_P(OpenWithoutSymlinks, ParentOfTheLastComponent) {
  for (const auto& [path, directory, name] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {root_ + "/dir/file", root_ + "/dir", "file"},
           {root_ + "/dir/sub/", root_ + "/dir", "sub"},
           // The last component itself may be a link: it is only named.
           {root_ + "/dir/link", root_ + "/dir", "link"},
           {"/tmp", "/", "tmp"}}) {
    std::optional<PathInDirectory> parent = open_parent_without_symlinks(path);
    ASSERT_TRUE(parent) << path;
    EXPECT_EQ(parent->name, name);
    struct stat opened, named;
    ASSERT_EQ(fstat(parent->directory.get(), &opened), 0);
    ASSERT_EQ(stat(directory.c_str(), &named), 0);
    EXPECT_EQ(opened.st_ino, named.st_ino) << path;
  }
  // A link on the way to the parent is refused, whether in the middle (via/file) or as the parent
  // itself (link/x). "/" has no last component to name, hence EINVAL.
  errno = 0;
  EXPECT_FALSE(open_parent_without_symlinks(root_ + "/dir/via/file"));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(open_parent_without_symlinks(root_ + "/dir/link/x"));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(open_parent_without_symlinks("/"));
  EXPECT_EQ(errno, EINVAL);
}

// No descriptor 7 is opened here; the expected path follows from the number alone.
TEST(DescriptorPath, NamesTheDescriptorInProc) {
  EXPECT_EQ(descriptor_path(7), "/proc/self/fd/7");
}

}  // namespace
}  // namespace tarnwick
