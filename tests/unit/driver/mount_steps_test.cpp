// SPDX-License-Identifier: MIT
// The options the new mount calls serve, checked before anything is
// mounted: who may use them, the owner, group and mode they name, the ID
// map; and the change a detached bind's flags become.
#include "driver/mount_steps.h"

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "driver/detached_mount.h"
#include "support/exit_status.h"

namespace tarnwick {
namespace {

TEST(OwnerId, NumbersAndNames) {
  // The second argument picks the database a name is looked up in: false means users, true means
  // groups. Plain digits are taken as the ID itself.
  EXPECT_EQ(owner_id("0", false), 0u);
  // This is 2^32 - 2, the largest ID accepted.
  EXPECT_EQ(owner_id("4294967294", false), 4294967294u);
  // -1 would leave the owner as it is: no ID.
  EXPECT_FALSE(owner_id("4294967295", false));
  // Eleven digits do not fit in 32 bits. The result must be empty, because a wrapped value would
  // name some unrelated user.
  EXPECT_FALSE(owner_id("99999999999", false));
  EXPECT_FALSE(owner_id("", false));
  EXPECT_FALSE(owner_id("no-such-user-here", false));
  EXPECT_FALSE(owner_id("no-such-group-here", true));
  const passwd* root = getpwuid(0);
  // ASSERT rather than EXPECT, since the next step dereferences the pointer. The name comes from
  // the database, so the test also holds where ID 0 is not called "root".
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(owner_id(root->pw_name, false), 0u);
  const group* root_group = getgrgid(0);
  ASSERT_NE(root_group, nullptr);
  EXPECT_EQ(owner_id(root_group->gr_name, true), 0u);
}

TEST(RootMode, OctalUpTo07777) {
  EXPECT_EQ(root_mode("0710"), 0710u);
  // The digits are read as octal with or without a leading zero: "1777" gives 01777, which is 1023
  // in decimal.
  EXPECT_EQ(root_mode("1777"), 01777u);
  EXPECT_EQ(root_mode("7777"), 07777u);
  EXPECT_FALSE(root_mode(""));  // no default, unlike X-mount.mkdir
  // Octal 10000 is 4096, one more than the largest mode, 07777 (4095).
  EXPECT_FALSE(root_mode("10000"));
  // The 8 spoils the whole text; reading must not stop early and return 07.
  EXPECT_FALSE(root_mode("0789"));
  EXPECT_FALSE(root_mode("u+x"));
}

struct StepsCase {
  const char* options;
  bool restricted;
  std::optional<int> status;  // absent: the mount may go on
};

// Each row runs prepare_mount_steps once on parsed options and compares only the refusal, not the
// steps it filled in.
class PrepareSteps : public ::testing::TestWithParam<StepsCase> {};

TEST_P(PrepareSteps, RefusedBeforeTheMount) {
  CommandSettings settings;
  settings.restricted = GetParam().restricted;
  settings.fake = true;  // nothing is opened or made
  PreparedSteps prepared;
  std::optional<MountOutcome> outcome = prepare_mount_steps(
      settings, parse_mount_options(std::string(GetParam().options), settings), prepared);
  // Presence is compared first and must match, so that reading the expected status below is valid
  // whenever an outcome came back.
  ASSERT_EQ(outcome.has_value(), GetParam().status.has_value()) << GetParam().options;
  if (outcome) {
    EXPECT_EQ(outcome->kind, MountOutcome::Kind::failed);
    EXPECT_EQ(outcome->status, *GetParam().status) << GetParam().options;
  }
}

// The rows go in three groups. Restricted callers may use ordinary options but none of the new
// steps, not even suid=recursive. The same kinds of option together are accepted without the
// restriction, as is a namespace path for the ID map. The last rows are unrestricted yet refused
// for their values: unknown names, 8 as an octal digit, empty values, and an ID map with two
// numbers where 0:1000:1 has three.
INSTANTIATE_TEST_SUITE_P(
    Table, PrepareSteps,
    ::testing::Values(
        StepsCase{"size=1m,x-y,X-z", true, std::nullopt},
        StepsCase{"ro,nosuid", true, std::nullopt},
        StepsCase{"X-mount.idmap=0:1000:1", true, EXIT_USAGE},
        StepsCase{"X-mount.owner=0", true, EXIT_USAGE},
        StepsCase{"X-mount.group=0", true, EXIT_USAGE},
        StepsCase{"X-mount.mode=0755", true, EXIT_USAGE},
        StepsCase{"X-mount.subdir=a", true, EXIT_USAGE},
        StepsCase{"ro=recursive", true, EXIT_USAGE},
        StepsCase{"suid=recursive", true, EXIT_USAGE},
        StepsCase{"X-mount.idmap=0:1000:1,X-mount.owner=0,X-mount.group=0,X-mount.mode=1777,"
                  "X-mount.subdir=a,ro=recursive",
                  false, std::nullopt},
        StepsCase{"X-mount.idmap=/proc/self/ns/user", false, std::nullopt},
        StepsCase{"X-mount.owner=no-such-user-here", false, EXIT_USAGE},
        StepsCase{"X-mount.group=no-such-group-here", false, EXIT_USAGE},
        StepsCase{"X-mount.mode=8", false, EXIT_USAGE},
        StepsCase{"X-mount.mode=", false, EXIT_USAGE},
        StepsCase{"X-mount.subdir=", false, EXIT_USAGE},
        StepsCase{"X-mount.idmap=u:0:1", false, EXIT_USAGE},
        StepsCase{"X-mount.idmap=", false, EXIT_USAGE}));

TEST(PrepareSteps, StepsAsAsked) {
  CommandSettings settings;
  PreparedSteps prepared;
  // An empty outcome means the options were accepted. Stopping here otherwise keeps the checks
  // below from reading steps that were not completed.
  ASSERT_FALSE(prepare_mount_steps(
      settings,
      parse_mount_options(std::string("X-mount.owner=12,X-mount.group=34,X-mount.mode=0700,"
                                      "X-mount.subdir=/data,nodev=recursive,ro=recursive"),
                          settings),
      prepared));
  const MountSteps& steps = prepared.steps;
  EXPECT_EQ(steps.owner, 12u);
  EXPECT_EQ(steps.group, 34u);
  EXPECT_EQ(steps.mode, 0700u);
  EXPECT_EQ(steps.subdir, "/data");
  // Both recursive words add to one mask. The braces make the constants unsigned, the type of the
  // field they are compared with.
  EXPECT_EQ(steps.tree_set, unsigned{MOUNT_ATTR_NODEV | MOUNT_ATTR_RDONLY});
  // Only the first recursive word is kept here, although ro=recursive follows it.
  EXPECT_EQ(steps.tree_word, "nodev=recursive");
  // No X-mount.idmap was given, and -1 means there is no namespace descriptor.
  EXPECT_EQ(steps.user_namespace, -1);
  EXPECT_TRUE(steps.needs_detached());
  // Several steps here call for a detached mount; the subdirectory is the one named, ahead of the
  // recursive words.
  EXPECT_EQ(step_needing_new_calls(steps), "X-mount.subdir");

  PreparedSteps owner_only;
  // A mode alone changes the root of the mount but needs no detached mount, so there is no step to
  // name and the text is empty.
  ASSERT_FALSE(prepare_mount_steps(
      settings, parse_mount_options(std::string("X-mount.mode=0700"), settings), owner_only));
  EXPECT_FALSE(owner_only.steps.needs_detached());
  EXPECT_TRUE(owner_only.steps.changes_root());
  EXPECT_EQ(step_needing_new_calls(owner_only.steps), "");
}

struct BindChangeCase {
  MountFlags flags;
  unsigned set;
  unsigned clear;
};

class BindAttributeChange : public ::testing::TestWithParam<BindChangeCase> {};

TEST_P(BindAttributeChange, FromFlags) {
  AttributeChange change = bind_attribute_change(GetParam().flags);
  EXPECT_EQ(change.set, GetParam().set);
  EXPECT_EQ(change.clear, GetParam().clear);
}

// MS_BIND and MS_REC yield no attribute. Access time is a field of several bits, not a single
// flag, so choosing a value clears the whole field with MOUNT_ATTR__ATIME as well as setting the
// new one. MOUNT_ATTR_RELATIME is zero, so in that row only the clear mask shows the choice. When
// strictatime and noatime are both present, strictatime wins.
INSTANTIATE_TEST_SUITE_P(
    Table, BindAttributeChange,
    ::testing::Values(
        BindChangeCase{MS_BIND, 0, 0},
        BindChangeCase{MS_BIND | MS_REC | MS_RDONLY | MS_NOSUID, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID,
                       0},
        BindChangeCase{MS_NODEV | MS_NOEXEC | MS_NOSYMFOLLOW | MS_NODIRATIME,
                       MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC | MOUNT_ATTR_NOSYMFOLLOW |
                           MOUNT_ATTR_NODIRATIME,
                       0},
        BindChangeCase{MS_NOATIME, MOUNT_ATTR_NOATIME, MOUNT_ATTR__ATIME},
        BindChangeCase{MS_RELATIME, MOUNT_ATTR_RELATIME, MOUNT_ATTR__ATIME},
        BindChangeCase{MS_STRICTATIME | MS_NOATIME, MOUNT_ATTR_STRICTATIME, MOUNT_ATTR__ATIME}));

}  // namespace
}  // namespace tarnwick
