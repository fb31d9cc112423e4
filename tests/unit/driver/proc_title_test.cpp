// SPDX-License-Identifier: MIT
// The process title area: its bounds and what a title leaves in it.
#include "driver/proc_title.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// A block laid out like the kernel's: argument strings, then environment
// strings, back to back, with guard bytes after the block.
struct TitleBlock {
  std::vector<char> memory;
  std::vector<char*> argv;
  std::vector<char*> env;
  std::size_t block_size = 0;

  TitleBlock(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
             std::size_t skip_environment = 0) {
    for (const std::string& s : arguments) block_size += s.size() + 1;
    for (const std::string& s : environment) block_size += s.size() + 1;
    memory.assign(block_size + 16, '#');
    char* cursor = memory.data();
    auto place = [&](const std::string& s) {
      std::memcpy(cursor, s.c_str(), s.size() + 1);
      char* at = cursor;
      cursor += s.size() + 1;
      return at;
    };
    for (const std::string& s : arguments) argv.push_back(place(s));
    argv.push_back(nullptr);
    // Entries skipped here stand for those removed by the environment
    // cleaning: their bytes stay in the block, their pointers are gone.
    for (std::size_t i = 0; i < environment.size(); ++i) {
      char* at = place(environment[i]);
      if (i >= skip_environment) env.push_back(at);
    }
    env.push_back(nullptr);
  }

  std::string area(std::size_t length) const { return std::string(memory.data(), length); }
  bool guard_intact() const {
    for (std::size_t i = block_size; i < memory.size(); ++i)
      if (memory[i] != '#') return false;
    return true;
  }
};

class ProcTitle : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = environ; }
  // proc_title_init moves the environment into one block that lives as
  // long as the process; a test hands its own back and frees the block.
  void TearDown() override {
    char** copies = environ;
    environ = saved_;
    if (copies == saved_ || copies == given_ || copies == nullptr) return;
    ::operator delete(copies);
  }
  void use_environment(char** environment) { environ = given_ = environment; }
  char** saved_ = nullptr;
  char** given_ = nullptr;
};

TEST_F(ProcTitle, TitleFillsTheAreaAndEnvironmentSurvives) {
  TitleBlock block({"mount", "server:/export", "/mnt"}, {"TERM=xterm", "LANG=C"});
  use_environment(block.env.data());
  proc_title_init(3, block.argv.data());
  ASSERT_NE(environ, block.env.data());  // moved to the heap
  EXPECT_STREQ(environ[0], "TERM=xterm");
  EXPECT_STREQ(environ[1], "LANG=C");
  EXPECT_EQ(environ[2], nullptr);

  proc_title_set("mount", "server:/export");
  std::string expected = "mount -- server:/export";
  std::string area = block.area(block.block_size);
  EXPECT_EQ(area.substr(0, expected.size()), expected);
  EXPECT_EQ(area.find_first_not_of('\0', expected.size()), std::string::npos);
  EXPECT_EQ(block.argv[1], nullptr);
  EXPECT_TRUE(block.guard_intact());
  EXPECT_STREQ(getenv("TERM"), "xterm");  // the copies are untouched
}

TEST_F(ProcTitle, LongTitleIsCutToTheArea) {
  TitleBlock block({"mount", "a"}, {});
  use_environment(block.env.data());
  proc_title_init(2, block.argv.data());
  std::string spec(200, 'x');
  proc_title_set("mount", spec.c_str());
  // The area is "mount\0a" (7 bytes before the final NUL); the title keeps
  // two bytes fewer.
  EXPECT_EQ(std::string(block.memory.data()), "mount");
  EXPECT_EQ(block.memory[5], '\0');
  EXPECT_EQ(block.memory[6], '\0');
  EXPECT_EQ(block.memory[7], '\0');
  EXPECT_TRUE(block.guard_intact());
}

TEST_F(ProcTitle, RemovedEnvironmentBytesStillBelongToTheArea) {
  TitleBlock block({"mount", "h:/x", "/m"}, {"PATH=/usr/bin:/bin", "TERM=vt100"}, 1);
  use_environment(block.env.data());
  proc_title_init(3, block.argv.data());
  proc_title_set("mount", "h:/x");
  EXPECT_EQ(std::string(block.memory.data()), "mount -- h:/x");
  EXPECT_TRUE(block.guard_intact());
}

TEST_F(ProcTitle, EnvironmentOutsideTheBlockIsNotTitleSpace) {
  // An environment string below the argument strings is not part of the
  // block the kernel laid out and must not stretch the area.
  char memory[] = "X=1\0mount\0ab\0################";
  char* env[] = {memory, nullptr};
  char* argv[] = {memory + 4, memory + 10, nullptr};
  environ = env;
  proc_title_init(2, argv);
  proc_title_set("mount", "a-rather-long-spec-text");
  // "mount\0ab" is 8 bytes before its final NUL; the title keeps 6.
  EXPECT_EQ(std::string(memory + 4, 9), std::string("mount \0\0\0", 9));
  EXPECT_EQ(std::string(memory, 3), "X=1");
  EXPECT_EQ(memory[13], '#');
}

TEST_F(ProcTitle, OverlongRequestIsIgnored) {
  TitleBlock block({"mount", "keep"}, {"A=b"});
  use_environment(block.env.data());
  proc_title_init(2, block.argv.data());
  std::string huge(2048, 'y');
  proc_title_set("mount", huge.c_str());
  EXPECT_STREQ(block.argv[0], "mount");
  EXPECT_STREQ(block.argv[1], "keep");
}

}  // namespace
}  // namespace tarnwick
