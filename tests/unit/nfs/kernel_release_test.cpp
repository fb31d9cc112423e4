// SPDX-License-Identifier: MIT
#include "nfs/kernel_release.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace tarnwick {
namespace {

// Checks how a kernel release text becomes a numeric code and how that code selects the mount
// record version. Each table case gives a text with both expected values, and the second lookup
// starts from the expected code, so a wrong parse cannot also upset that check. The other tests
// push digit runs past their limits and feed release texts through a replacement for uname, which
// reads a shared pointer set before each call.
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

// Each piece takes one byte of the code: 2.2.17 becomes 0x02, 0x02, 0x11, so 0x20211. The
// neighbours 2.2.17 and 2.2.18, like 2.3.98 and 2.3.99, pin both sides of a change of record
// version.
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

// A digit run stops growing once it reaches 0x1000000 (at 99999999 or
// 16777216 here), and the sum is clamped to what the code's type holds.
TEST(KernelRelease, AbsurdDigitRunsStayInRange) {
  EXPECT_EQ(release_code_from_text("99999999999999999999.9.9"), INT32_MAX);
  EXPECT_EQ(release_code_from_text("0.99999999999999999999.0"), INT32_MAX);
  EXPECT_EQ(release_code_from_text("0.0.99999999999999999999"), 99999999);
  EXPECT_EQ(release_code_from_text("0.0.16777216"), 16777216);
  // The first eight digits give 16777216, which is 0x1000000, so the ninth digit is dropped.
  EXPECT_EQ(release_code_from_text("0.0.167772161"), 16777216);
}

// The release the kernel reports, played through the uname seam.
const char* played_release = nullptr;

int played_uname(struct utsname* name) {
  if (played_release == nullptr) {
    errno = EFAULT;
    return -1;
  }
  std::memset(name, 0, sizeof *name);
  // Copying at most one byte less than the field holds keeps a zero from memset as the terminator.
  std::strncpy(name->release, played_release, sizeof name->release - 1);
  return 0;
}

TEST(KernelRelease, RunningKernelComesFromUname) {
  struct Played {
    const char* release;  // null: uname fails
    std::int32_t code;
    int record_version;
  };
  for (const Played& played : {Played{"2.2.17-rc1", 0x20211, 3}, Played{"2.0.36", 0x20024, 1},
                               Played{"6.18.0-gvisor", 0x61200, 4}, Played{nullptr, 0, 4}}) {
    played_release = played.release;
    std::int32_t code = kernel_release_code(played_uname);
    EXPECT_EQ(code, played.code) << (played.release ? played.release : "(uname fails)");
    EXPECT_EQ(record_version_for_release(code), played.record_version);
  }
  played_release = nullptr;
}

}  // namespace
}  // namespace tarnwick
