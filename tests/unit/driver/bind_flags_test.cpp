// SPDX-License-Identifier: MIT
// Binds with per-mount flags: when the second call is needed and what it
// carries.
#include "driver/bind_flags.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// One set of flags and whether a bind made with it needs a follow-up remount to make its per-mount
// flags take effect.
struct NeedsCase {
  const char* name;
  MountFlags flags;
  bool needed;
};

class BindNeedsRemount : public ::testing::TestWithParam<NeedsCase> {};

TEST_P(BindNeedsRemount, Table) {
  EXPECT_EQ(bind_needs_remount(GetParam().flags), GetParam().needed);
}

// The answer is true only for a bind that is neither a remount nor a move and has a per-mount
// flag. MS_BIND | MS_REC gives false, as recursion is not such a flag; adding MS_NOSUID turns it
// true.
INSTANTIATE_TEST_SUITE_P(
    Table, BindNeedsRemount,
    ::testing::Values(
        NeedsCase{"plain_bind", MS_BIND, false},
        NeedsCase{"rbind", MS_BIND | MS_REC, false},
        NeedsCase{"ro", MS_BIND | MS_RDONLY, true},
        NeedsCase{"rbind_nosuid", MS_BIND | MS_REC | MS_NOSUID, true},
        NeedsCase{"relatime", MS_BIND | MS_RELATIME, true},
        NeedsCase{"strictatime", MS_BIND | MS_STRICTATIME, true},
        NeedsCase{"nosymfollow", MS_BIND | MS_NOSYMFOLLOW, true},
        // Not per-mount: the bind shares the file system's own.
        NeedsCase{"file_system_flags", MS_BIND | MS_SYNCHRONOUS | MS_LAZYTIME | MS_I_VERSION |
                                           MS_SILENT | OPT_NETDEV | OPT_NOAUTO,
                  false},
        NeedsCase{"remount_of_a_bind", MS_BIND | MS_REMOUNT | MS_RDONLY, false},
        NeedsCase{"move", MS_BIND | MS_MOVE | MS_RDONLY, false},
        NeedsCase{"no_bind", MS_RDONLY | MS_NOSUID, false}),
    [](const ::testing::TestParamInfo<NeedsCase>& info) { return std::string(info.param.name); });

TEST(BindRemountCall, FlagsOfTheTopMountAndWhatItHas) {
  // MS_REC is dropped because the remount touches the top mount alone, and MS_LAZYTIME because it
  // belongs to the file system. MS_RDONLY and MS_NOATIME stay, and the last argument adds
  // MS_NOSUID | MS_NODEV, so restrictions already on the mount survive.
  MountCall call = bind_remount_call("/mnt/x", MS_BIND | MS_REC | MS_RDONLY | MS_NOATIME | MS_LAZYTIME,
                                     MS_NOSUID | MS_NODEV);
  EXPECT_EQ(call.spec, "none");
  EXPECT_EQ(call.node, "/mnt/x");
  EXPECT_FALSE(call.type.has_value());
  EXPECT_EQ(call.data, nullptr);
  EXPECT_EQ(call.flags, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOATIME | MS_NOSUID | MS_NODEV);
}

TEST(BindInheritedFlags, NoAnswerForAPathThatIsNotThere) {
  EXPECT_EQ(bind_inherited_flags("/no/such/path/at/all"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
