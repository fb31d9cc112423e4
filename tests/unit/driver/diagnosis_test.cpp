// SPDX-License-Identifier: MIT
// The explanation chosen for a failed mount, for the errors this machine's
// kernel cannot be made to return and for the checks that need no mount.
#include "driver/diagnosis.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/exit_status.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Feeds hand-built failure records to diagnose_mount_failure and compares the exact text it prints
// to standard error, together with the outcome it returns. No mount is attempted: errno values,
// flags and types are filled in directly, while a scratch directory supplies real paths for the
// branches that look at the file system. The table rows cover explanations that depend on the
// record alone, and the single tests cover those that also depend on the settings, the effective
// user or a sequence of changes to one record. The sector tests at the end check the hint for a
// suspicious device size separately, with plain numbers.
struct DiagnosisCase {
  const char* name;
  int saved_errno;
  const char* spec;   // "@" stands for the scratch directory
  const char* node;
  const char* type;   // null: absent
  MountFlags flags;
  const char* expected;
};

class DiagnosisTest : public ::testing::TestWithParam<DiagnosisCase> {
 protected:
  void SetUp() override {
    // A writable array is needed, not a pointer to a literal: mkdtemp overwrites the six X
    // characters in place with the name it picked.
    char pattern[] = "/tmp/diagnosis_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    // The tree holds a directory, a regular file and a link whose target "missing" is never
    // created. The rows also use "@/absent", which must stay uncreated as well; adding an entry
    // under either name would change which explanation is chosen.
    fs::create_directory(scratch_ / "dir");
    std::ofstream(scratch_ / "file") << "not a file system\n";
    fs::create_symlink(scratch_ / "missing", scratch_ / "dangling");
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // Only a leading '@' is replaced: "@/file" becomes the scratch path followed by "/file", while
  // "none" and "/dev/sdz9" come back unchanged. The empty check keeps "" as it is, which the
  // permission test relies on when it fills in the node later.
  std::string place(const char* text) const {
    std::string path = text;
    if (!path.empty() && path[0] == '@') path = scratch_.string() + path.substr(1);
    return path;
  }

  // A kernel call that failed with `saved_errno`, mounting `spec` on `node`
  // (both through place()) as `type` (null: none was found).
  FailedMount failed_call(int saved_errno, const char* spec, const char* node,
                          const char* type) const {
    // Fields that are not set here, such as the flags, the retry marks and the request, keep the
    // defaults of FailedMount, so a test changes them after this call.
    FailedMount failure;
    failure.saved_errno = saved_errno;
    failure.spec = place(spec);
    failure.node = place(node);
    // The test for null is required, since building a string from a null pointer is undefined.
    // Skipping the assignment leaves the type as a new record has it, which is how the tests
    // express "no type".
    if (type != nullptr) failure.type = type;
    return failure;
  }

  // The explanation on standard error; `status` gets the outcome's status
  // (0 for the answer to retry read-only).
  std::string diagnose(const FailedMount& failure, int& status) {
    ::testing::internal::CaptureStderr();
    MountOutcome outcome = diagnose_mount_failure(settings_, tables_, failure);
    status = outcome.exit_status();
    return ::testing::internal::GetCapturedStderr();
  }

  fs::path scratch_;
  CommandSettings settings_;
  MountTables tables_;
};

TEST_P(DiagnosisTest, ExplainsTheError) {
  const DiagnosisCase& row = GetParam();
  FailedMount failure = failed_call(row.saved_errno, row.spec, row.node, row.type);
  // The flags are not an argument of failed_call(), so they are added here. They decide between
  // rows with the same errno: EINVAL with MS_REMOUNT says "not mounted already, or bad option",
  // without it "wrong fs type".
  failure.flags = row.flags;
  int status = 0;
  std::string said = diagnose(failure, status);
  std::string expected = row.expected;
  // Unlike place(), this replaces '@' anywhere in the text, because messages carry the path in the
  // middle. The search restarts from the beginning after each replacement, so it ends only as long
  // as the scratch path contains no '@' itself.
  std::size_t at;
  while ((at = expected.find('@')) != std::string::npos) expected.replace(at, 1, scratch_.string());
  // The whole output is compared, including line breaks and indentation, so an extra or missing
  // line fails the row too.
  EXPECT_EQ(said, expected);
  EXPECT_EQ(status, EXIT_FAIL);
}

// The spec and node checks run against real paths in the scratch directory;
// no row depends on who runs the test.
INSTANTIATE_TEST_SUITE_P(
    Rows, DiagnosisTest,
    ::testing::Values(
        DiagnosisCase{"eio", EIO, "/dev/sdz9", "@/dir", "ext2", 0,
                      "mount: /dev/sdz9: can't read superblock\n"},
        DiagnosisCase{"enxio", ENXIO, "/dev/sdz9", "@/dir", "ext2", 0,
                      "mount: /dev/sdz9 is not a valid block device\n"},
        DiagnosisCase{"emfile", EMFILE, "/dev/sdz9", "@/dir", "ext2", 0, "mount table full\n"},
        DiagnosisCase{"outside_table", ENOMEM, "/dev/sdz9", "@/dir", "ext2", 0,
                      "mount: Cannot allocate memory\n"},
        DiagnosisCase{"outside_table_e2big", E2BIG, "none", "@/dir", "tmpfs", 0,
                      "mount: Argument list too long\n"},
        DiagnosisCase{"no_type", EINVAL, "@/file", "@/dir", nullptr, 0,
                      "mount: you must specify the filesystem type\n"},
        DiagnosisCase{"enotblk_missing", ENOTBLK, "@/absent", "@/dir", "ext2", 0,
                      "mount: @/absent is not a block device, and stat fails?\n"},
        DiagnosisCase{"enotblk_file", ENOTBLK, "@/file", "@/dir", "ext2", 0,
                      "mount: @/file is not a block device (maybe try `-o loop'?)\n"},
        DiagnosisCase{"enotblk_other", ENOTBLK, "@/dir", "@/dir", "ext2", 0,
                      "mount: @/dir is not a block device\n"},
        DiagnosisCase{"ebusy_remount", EBUSY, "none", "@/dir", "tmpfs", MS_REMOUNT,
                      "mount: @/dir is busy\n"},
        DiagnosisCase{"einval_remount", EINVAL, "none", "@/dir", "tmpfs", MS_REMOUNT,
                      "mount: @/dir not mounted already, or bad option\n"},
        DiagnosisCase{"einval_file", EINVAL, "@/file", "@/dir", "ext2", 0,
                      "mount: wrong fs type, bad option, bad superblock on @/file,\n"
                      "       or too many mounted file systems\n"},
        DiagnosisCase{"enodev_guess", ENODEV, "@/file", "@/dir", "guess", 0,
                      "mount: @/file: unknown device\n"},
        DiagnosisCase{"enoent_node", ENOENT, "none", "@/absent", "tmpfs", 0,
                      "mount: mount point @/absent does not exist\n"},
        DiagnosisCase{"enoent_dangling", ENOENT, "none", "@/dangling", "tmpfs", 0,
                      "mount: mount point @/dangling is a symbolic link to nowhere\n"},
        DiagnosisCase{"enoent_spec", ENOENT, "@/absent", "@/dir", "ext2", 0,
                      "mount: special device @/absent does not exist\n"},
        DiagnosisCase{"enoent_otherwise", ENOENT, "@/file", "@/dir", "ext2", 0,
                      "mount: No such file or directory\n"},
        DiagnosisCase{"enotdir_node", ENOTDIR, "none", "@/file", "tmpfs", 0,
                      "mount: mount point @/file is not a directory\n"},
        DiagnosisCase{"enotdir_prefix", ENOTDIR, "@/file/sub", "@/dir", "ext2", 0,
                      "mount: special device @/file/sub does not exist\n"
                      "       (a path prefix is not a directory)\n\n"},
        DiagnosisCase{"enotdir_otherwise", ENOTDIR, "@/file", "@/dir", "ext2", 0,
                      "mount: Not a directory\n"}),
    [](const ::testing::TestParamInfo<DiagnosisCase>& info) { return info.param.name; });

// Same errno and missing type as the "no_type" row, which expects "you must specify the filesystem
// type". The restricted setting alone selects the other wording.
TEST_F(DiagnosisTest, UnknownTypeFromARestrictedCallerIsWordedForThem) {
  settings_.restricted = true;
  FailedMount failure = failed_call(EINVAL, "/dev/sdz9", "@/dir", nullptr);
  int status = 0;
  EXPECT_EQ(diagnose(failure, status),
            "mount: I could not determine the filesystem type, and none was specified\n");
  EXPECT_EQ(status, EXIT_FAIL);
}

TEST_F(DiagnosisTest, ResultOtherThanAFailedKernelCallIsAPlainFailure) {
  // The errno is left over; it must not be looked at.
  FailedMount failure = failed_call(EIO, "/dev/sdz9", "@/dir", "ext2");
  // With the default value this record would match the "eio" row and print "can't read
  // superblock". A result of 1 must take precedence over the errno and lead to the general
  // message.
  failure.by_type_result = 1;
  int status = 0;
  EXPECT_EQ(diagnose(failure, status), "mount: mount failed\n");
  EXPECT_EQ(status, EXIT_FAIL);
}

// The outcome for EPERM depends on who runs the test, so both branches are written out and one of
// them runs. For root the mount point is examined before the general refusal is given.
TEST_F(DiagnosisTest, PermissionRowsFollowTheEffectiveUser) {
  // The node is left empty because both branches set it before the first diagnosis.
  FailedMount failure = failed_call(EPERM, "none", "", "tmpfs");
  int status = 0;
  if (::geteuid() != 0) {
    failure.node = place("@/dir");
    EXPECT_EQ(diagnose(failure, status), "mount: must be superuser to use mount\n");
    return;
  }
  // A regular file as mount point gives the more specific explanation even though the errno is
  // EPERM. With a directory in its place nothing specific is left, and "permission denied"
  // follows.
  failure.node = place("@/file");
  EXPECT_EQ(diagnose(failure, status), "mount: mount point " + failure.node +
                                           " is not a directory\n");
  failure.node = place("@/dir");
  EXPECT_EQ(diagnose(failure, status), "mount: permission denied\n");
  EXPECT_EQ(status, EXIT_FAIL);
}

// The refusals of the write-protection rows end without a new attempt.
TEST_F(DiagnosisTest, WriteProtectedRefusalsNameTheDevice) {
  // One record is changed step by step through this test, so the checks depend on their order:
  // every later step keeps the spec, node and type set here, plus whatever earlier steps assigned.
  FailedMount failure = failed_call(EROFS, "/dev/loop7", "@/dir", "ext2");
  // The attempt was already read-only, so a read-only retry could gain nothing and the answer is a
  // refusal.
  failure.flags = MS_RDONLY;
  int status = 0;
  EXPECT_EQ(diagnose(failure, status), "mount: cannot mount block device /dev/loop7 read-only\n");
  EXPECT_EQ(status, EXIT_FAIL);

  // EACCES takes the same route as EROFS. Here the flags are clear, and ro_retry alone rules out
  // another attempt; loop_in_use drops the words "block device" from the message.
  failure.saved_errno = EACCES;
  failure.flags = 0;
  failure.ro_retry = true;
  failure.loop_in_use = true;
  EXPECT_EQ(diagnose(failure, status), "mount: cannot mount /dev/loop7 read-only\n");

  // With ro_retry cleared, the explicit read-write setting is now what prevents the retry. The two
  // checks that follow differ in loop_in_use alone, which again decides whether "block device" is
  // printed.
  failure.ro_retry = false;
  settings_.readwrite = true;
  EXPECT_EQ(diagnose(failure, status),
            "mount: /dev/loop7 is write-protected but explicit `-w' flag given\n");
  failure.loop_in_use = false;
  EXPECT_EQ(diagnose(failure, status),
            "mount: block device /dev/loop7 is write-protected but explicit `-w' flag given\n");
  EXPECT_EQ(status, EXIT_FAIL);
}

// A write-protected medium without -r or -w: the answer is a read-only
// retry, with the type as the attempt was given it when a loop device was
// in use (the loop step put the one under the device in its place), and
// no type after a failed trial.
TEST_F(DiagnosisTest, WriteProtectedMediumIsRetriedReadOnly) {
  FailedMount failure = failed_call(EROFS, "/dev/loop7", "@/dir", "ext2");
  failure.requested_spec = "/srv/disk.img";
  failure.requested_type = "lo@/dev/loop7";
  failure.loop_in_use = true;
  ::testing::internal::CaptureStderr();
  MountOutcome outcome = diagnose_mount_failure(settings_, tables_, failure);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "mount: /srv/disk.img is write-protected, mounting read-only\n");
  EXPECT_EQ(outcome.kind, MountOutcome::Kind::retry_read_only);
  EXPECT_EQ(outcome.retry_type, "lo@/dev/loop7");

  failure.loop_in_use = false;
  failure.type = "guess";
  ::testing::internal::CaptureStderr();
  outcome = diagnose_mount_failure(settings_, tables_, failure);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.kind, MountOutcome::Kind::retry_read_only);
  EXPECT_FALSE(outcome.retry_type.has_value());
}

// Silence needs mount_all set and verbose at zero. The three diagnoses step through this: message,
// nothing, message again.
TEST_F(DiagnosisTest, ProcAlreadyMountedIsQuietOnlyInASilentMountAll) {
  FailedMount failure = failed_call(EBUSY, "proc", "/proc", "proc");
  int status = 0;
  // The test needs a mounted /proc, and stops here with a clear failure where there is none, for
  // example in a bare chroot.
  ASSERT_EQ(::access("/proc/version", F_OK), 0);
  EXPECT_EQ(diagnose(failure, status), "mount: proc already mounted\n");
  settings_.mount_all = true;
  // Only the message is suppressed: the status checked next is still a failure.
  EXPECT_EQ(diagnose(failure, status), "");
  EXPECT_EQ(status, EXIT_FAIL);
  settings_.verbose = 1;
  EXPECT_EQ(diagnose(failure, status), "mount: proc already mounted\n");
}

// One device size in sectors and the hint expected for it.
struct SectorCase {
  unsigned long sectors;
  const char* hint;  // null: none
};

class SectorHintTest : public ::testing::TestWithParam<SectorCase> {};

TEST_P(SectorHintTest, SizeSuggestsTheMistake) {
  std::optional<std::string> hint = sector_count_hint(GetParam().sectors);
  // A null hint means the function must return no value at all, which is different from returning
  // an empty string.
  if (GetParam().hint == nullptr) {
    EXPECT_FALSE(hint.has_value());
  } else {
    // Fatal on purpose, since the next line dereferences the optional.
    ASSERT_TRUE(hint.has_value());
    EXPECT_EQ(*hint, GetParam().hint);
  }
}

// The hints begin with the indentation of a continuation line and have no final line break, so the
// caller of sector_count_hint has to supply one.
constexpr const char* IDE_HINT =
    "       (could this be the IDE device where you in fact use\n"
    "       ide-scsi so that sr0 or sda or so is needed?)";
constexpr const char* EXTENDED_HINT =
    "       (aren't you trying to mount an extended partition,\n"
    "       instead of some logical partition inside?)";

// The sizes sit on the borders: 0 suggests the IDE mix-up, 1 and 2 the extended partition, and 3
// is the first size without a hint. The largest unsigned long must not be mistaken for a small
// size.
INSTANTIATE_TEST_SUITE_P(Sizes, SectorHintTest,
                         ::testing::Values(SectorCase{0, IDE_HINT}, SectorCase{1, EXTENDED_HINT},
                                           SectorCase{2, EXTENDED_HINT}, SectorCase{3, nullptr},
                                           SectorCase{2097152, nullptr},
                                           SectorCase{~0UL, nullptr}));

}  // namespace
}  // namespace tarnwick
