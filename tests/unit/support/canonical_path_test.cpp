// SPDX-License-Identifier: MIT
#include "support/canonical_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A scratch tree: base/{a,b,.x,..x,...,none,tmpfs}, base/file, base/link -> b,
// base/elsewhere -> /, base/dangling -> nowhere.
class CanonicalPathTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarnwick-canon.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(pattern, real), nullptr);
    base_ = real;
    for (const char* dir : {"a", "b", ".x", "..x", "...", "none", "tmpfs"})
      fs::create_directory(base_ + "/" + dir);
    std::ofstream(base_ + "/file") << "x";
    fs::create_directory_symlink("b", base_ + "/link");
    fs::create_directory_symlink("/", base_ + "/elsewhere");
    fs::create_symlink("nowhere", base_ + "/dangling");
    saved_cwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    fs::remove_all(base_);
  }
  std::string base_;
  fs::path saved_cwd_;
};

TEST_F(CanonicalPathTest, LexicalForms) {
  struct {
    std::string given, expected;
  } cases[] = {
      {base_ + "//a//", base_ + "/a"},
      {base_ + "/./a/../b", base_ + "/b"},
      {base_ + "/a/./.", base_ + "/a"},
      // ".." applies to the text: the link is not followed
      {base_ + "/elsewhere/../b", base_ + "/b"},
      // links stay as written, dangling ones too
      {base_ + "/link", base_ + "/link"},
      {base_ + "/dangling", base_ + "/dangling"},
      // names that only begin with dots are components
      {base_ + "/.x", base_ + "/.x"},
      {base_ + "/..x/", base_ + "/..x"},
      {base_ + "/...", base_ + "/..."},
      {"/..", "/"},
      {"/../..//.", "/"},
      {"/", "/"},
      {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_path(c.given), c.expected) << c.given;
}

TEST_F(CanonicalPathTest, RelativeNamesStartAtTheWorkingDirectory) {
  fs::current_path(base_);
  EXPECT_EQ(canonical_path("a"), base_ + "/a");
  EXPECT_EQ(canonical_path("./a/../b/"), base_ + "/b");
  EXPECT_EQ(canonical_path(""), base_);
  fs::current_path("/");
  EXPECT_EQ(canonical_path("tmp"), "/tmp");
}

TEST_F(CanonicalPathTest, SpecialNamesAreNotPaths) {
  fs::current_path(base_);  // holds directories "none" and "tmpfs"
  EXPECT_EQ(canonical_path("none"), "none");
  EXPECT_EQ(canonical_path("proc"), "proc");
  EXPECT_EQ(canonical_path("devpts"), "devpts");
  EXPECT_EQ(canonical_path("tmpfs"), base_ + "/tmpfs");
}

TEST_F(CanonicalPathTest, FailuresGiveTheNameUnchanged) {
  struct {
    std::string given;
    int expected_errno;
  } cases[] = {
      {base_ + "/missing", ENOENT},
      {base_ + "/missing/a", ENOENT},
      {base_ + "/file/a", ENOTDIR},
      {base_ + "/dangling/a", ENOENT},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(resolve_path(c.given, 4097), std::nullopt) << c.given;
    EXPECT_EQ(errno, c.expected_errno) << c.given;
    EXPECT_EQ(canonical_path(c.given), c.given);
  }
  fs::current_path(base_);
  EXPECT_EQ(canonical_path("cdrom"), "cdrom");
}

TEST_F(CanonicalPathTest, MoreThan33ComponentsIsALoop) {
  fs::current_path(base_);
  std::string path = "d";
  for (int i = 1; i < 34; ++i) path += "/d";
  fs::create_directories(base_ + "/" + path);

  std::string thirty_three = path.substr(0, path.size() - 2);
  EXPECT_EQ(canonical_path(thirty_three), base_ + "/" + thirty_three);
  // "." is not copied and does not count; ".." does not give back a count
  EXPECT_EQ(canonical_path("./" + thirty_three + "/."), base_ + "/" + thirty_three);
  EXPECT_EQ(canonical_path("a/../" + thirty_three), "a/../" + thirty_three);

  errno = 0;
  EXPECT_EQ(resolve_path(path, 4097), std::nullopt);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(canonical_path(path), path);
}

TEST_F(CanonicalPathTest, OverlongNames) {
  std::string long_name = "/" + std::string(5000, 'x');
  errno = 0;
  EXPECT_EQ(resolve_path(long_name, 4097), std::nullopt);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(canonical_path(long_name), long_name);

  // The limit bounds the whole result: base + "/a" needs base's length + 2.
  std::size_t needed = base_.size() + 2;
  EXPECT_EQ(resolve_path(base_ + "/a", needed + 1), base_ + "/a");
  errno = 0;
  EXPECT_EQ(resolve_path(base_ + "/a", needed), std::nullopt);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(CanonicalPathOptional, AbsentStaysAbsent) {
  EXPECT_EQ(canonical_path(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(canonical_path(std::optional<std::string>("/")), "/");
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// The one-lookup shortcut of a path already in canonical form gives what
// the walk gives, result and errno, for every kind of path: present and
// missing ones, links at the end and on the way, files on the way, and an
// unreadable directory on the way.
TEST_F(CanonicalPathTest, ShortcutAndWalkAgree) {
  ::chmod(base_.c_str(), 0755);
  fs::create_directory(base_ + "/locked");
  fs::create_directory(base_ + "/locked/inside");
  std::vector<std::string> paths = {
      "/", base_, base_ + "/a", base_ + "/link", base_ + "/link/..", base_ + "/elsewhere/tmp",
      base_ + "/dangling", base_ + "/dangling/x", base_ + "/missing", base_ + "/missing/a",
      base_ + "/file", base_ + "/file/x", base_ + "//a", base_ + "/a/", base_ + "/./a",
      base_ + "/a/../b", base_ + "/locked/inside", base_ + "/locked/none",
      base_ + "/" + std::string(300, 'n')};
  for (bool unreadable : {false, true}) {
    ::chmod((base_ + "/locked").c_str(), unreadable ? 0 : 0755);
    // Root reads through any mode; the unreadable case counts for others.
    if (unreadable && ::geteuid() == 0) {
      ASSERT_EQ(::seteuid(65534), 0);
    }
    for (const std::string& path : paths) {
      for (std::size_t limit : {std::size_t{4097}, std::size_t{40}}) {
        errno = 0;
        std::optional<std::string> fast = resolve_path(path, limit);
        int fast_errno = fast ? 0 : errno;
        errno = 0;
        std::optional<std::string> walked = resolve_path_by_walk(path, limit);
        int walk_errno = walked ? 0 : errno;
        EXPECT_EQ(fast, walked) << path << " limit " << limit;
        EXPECT_EQ(fast_errno, walk_errno) << path << " limit " << limit;
      }
    }
    if (unreadable && ::getuid() == 0) {
      ASSERT_EQ(::seteuid(0), 0);
    }
  }
  ::chmod((base_ + "/locked").c_str(), 0755);
}

}  // namespace
}  // namespace tarnwick
