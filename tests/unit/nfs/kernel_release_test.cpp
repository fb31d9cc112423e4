// SPDX-License-Identifier: MIT
#include "nfs/kernel_release.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tarnwick {
namespace {

struct ReleaseCase {
  const char* release;
  std::int32_t code;
  int record_version;
};

void PrintTo(const ReleaseCase& c, std::ostream* out) { *out << '"' << c.release << '"'; }

class KernelReleaseTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(KernelReleaseTest, CodeAndRecordVersion) {
  const ReleaseCase& c = GetParam();
  EXPECT_EQ(release_code_from_text(c.release), c.code);
  EXPECT_EQ(record_version_for_release(c.code), c.record_version);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, KernelReleaseTest,
    ::testing::Values(ReleaseCase{"2.0.36", 0x20024, 1}, ReleaseCase{"2.1.31", 0x2011f, 1},
                      ReleaseCase{"2.1.32", 0x20120, 3}, ReleaseCase{"2.2.17", 0x20211, 3},
                      ReleaseCase{"2.2.18", 0x20212, 4}, ReleaseCase{"2.2.255", 0x202ff, 4},
                      ReleaseCase{"2.3.0", 0x20300, 3}, ReleaseCase{"2.3.98", 0x20362, 3},
                      ReleaseCase{"2.3.99", 0x20363, 4},
                      // Pieces count up to their first non-digit; missing ones are 0.
                      ReleaseCase{"2.2.17-rc1", 0x20211, 3}, ReleaseCase{"6.18", 0x61200, 4},
                      ReleaseCase{"6.18.0-gvisor", 0x61200, 4}, ReleaseCase{"3", 0x30000, 4},
                      ReleaseCase{"", 0, 4}, ReleaseCase{"x.y.z", 0, 4}));

TEST(KernelRelease, AbsurdDigitRunsStayInRange) {
  EXPECT_GT(release_code_from_text("99999999999999999999.9.9"), 0);
}

TEST(KernelRelease, RunningKernelIsKnownAndModern) {
  EXPECT_GE(kernel_release_code(), 0x20363);
  EXPECT_EQ(nfs_record_version(), 4);
}

}  // namespace
}  // namespace tarnwick
