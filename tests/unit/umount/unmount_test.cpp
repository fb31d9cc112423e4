// SPDX-License-Identifier: MIT
// The decisions of an unmount with the table, the kernel, the loop driver
// and the NFS server played by the test: which calls are made with what,
// what becomes of the record, and which status comes back.
#include "umount/unmount.h"

#include <sys/mount.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/exit_status.h"
#include "umount/unmount_all.h"

namespace tarnwick {
namespace {

// The world of one test: a table, and a kernel that answers each unmount
// with the next errno of `answers` (0: unmounted; none left: unmounted).
class UnmountDecisions : public ::testing::Test {
 protected:
  // The hooks read the fixture's members when they are called, not here, so a test may change
  // answers_, bound_ or server_answer_ at any time before, or between, its unmounts.
  void SetUp() override {
    // Nothing is written to /etc/mtab and no helper is looked for.
    settings_.nomtab = true;
    settings_.use_helpers = false;
    // Nor is the side table under /run read.
    run_.side_table_in_use = [] { return false; };
    // The return type is spelled out because a deduced one would be a copy of table_, and the
    // tests look in table_ itself for the records that are left.
    run_.table = [this]() -> TableImage& { return table_; };
    // The call is noted before it is answered, so unmounts_ also holds the attempts that failed.
    run_.kernel_unmount = [this](const std::string& target, int flags) {
      unmounts_.emplace_back(target, flags);
      // With answers_ = {EBUSY} the first call fails with EBUSY; the second finds next_ at 1, past
      // the end, and succeeds.
      int answer = next_ < answers_.size() ? answers_[next_] : 0;
      ++next_;
      if (answer == 0) return 0;
      errno = answer;
      return -1;
    };
    // Unlike answers_, remount_errno_ is not used up: it answers each remount until the test
    // changes it.
    run_.remount_read_only = [this](const std::string& spec, const std::string& node) {
      remounts_.emplace_back(spec, node);
      if (remount_errno_ == 0) return 0;
      errno = remount_errno_;
      return -1;
    };
    // Each device gets a binding here, with the state that bound_ and autoclear_ have at the
    // moment of the look.
    run_.look_at_loop = [this](const std::string& device) -> std::optional<LoopBinding> {
      looked_at_.push_back(device);
      LoopBinding binding;
      binding.device = device;
      binding.bound = bound_;
      binding.autoclear = autoclear_;
      return binding;
    };
    // released_ lists the calls made, whatever release_answer_ says, so an empty list means that
    // no release was even tried.
    run_.release_loop = [this](LoopBinding& binding) {
      released_.push_back(binding.device);
      return release_answer_;
    };
    // No value means that the server was told; a text is the reason why it could not be.
    run_.tell_server = [this](const NfsUnmountNotice& notice) -> std::optional<std::string> {
      told_.push_back(notice);
      return server_answer_;
    };
  }

  // Records are appended in the order of the calls, and tests that name a node twice or unmount
  // everything depend on that order.
  void record(const std::string& spec, const std::string& node, const std::string& type,
              const std::string& options) {
    table_.add(MountEntry{spec, node, type, options, 0, 0});
  }

  // unmount_operand with both streams captured.
  UnmountResult unmount(const std::string& operand) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both captures end before the result is returned, so a failed expectation prints normally.
    // out_ and err_ hold the output of the latest call only and must be checked before the next
    // one.
    UnmountResult result = unmount_operand(run_, operand);
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return result;
  }

  // Declared before run_, which is built from it: members are initialized in the order of their
  // declaration. Tests set fields here after that and expect run_ to follow them.
  UnmountSettings settings_;
  UnmountRun run_{settings_};
  TableImage table_;
  std::vector<int> answers_;
  // Counts the kernel calls, also those past the end of answers_. A test that sets new answers
  // after an unmount must set this too, or they are read from the wrong place.
  std::size_t next_ = 0;
  std::vector<std::pair<std::string, int>> unmounts_;
  int remount_errno_ = 0;
  std::vector<std::pair<std::string, std::string>> remounts_;
  LoopRelease release_answer_ = LoopRelease::released;
  std::vector<std::string> released_;
  std::vector<std::string> looked_at_;
  bool bound_ = true;
  bool autoclear_ = false;
  std::optional<std::string> server_answer_;
  std::vector<NfsUnmountNotice> told_;
  std::string out_, err_;
};

// The last record has the spec "/mnt" but must not be chosen. The first unmount takes /dev/b from
// /mnt, the second takes /dev/a, and the third finds /dev/c by its spec.
TEST_F(UnmountDecisions, TheLastRecordOfTheNodeAndThenOfTheDevice) {
  record("/dev/a", "/mnt", "ext2", "rw");
  record("/dev/b", "/mnt", "ext2", "rw");
  record("/dev/c", "/other", "ext2", "rw");
  record("/mnt", "/elsewhere", "none", "rw,bind");
  UnmountResult result = unmount("/mnt");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.unmounted);
  // The node wins over a spec of the same name; the mount underneath is
  // found next.
  result = unmount("/mnt");
  EXPECT_EQ(result.status, 0);
  result = unmount("/dev/c");
  EXPECT_EQ(result.status, 0);
  // The third call shows that the kernel is given the node of the record, /other, and not the
  // operand /dev/c.
  EXPECT_EQ(unmounts_, (std::vector<std::pair<std::string, int>>{
                           {"/mnt", 0}, {"/mnt", 0}, {"/other", 0}}));
  ASSERT_EQ(table_.entries().size(), 1u);
  EXPECT_EQ(table_.entries().front().node, "/elsewhere");
}

TEST_F(UnmountDecisions, FlagsOfTheCommandLine) {
  settings_.force = true;
  settings_.lazy = true;
  record("none", "/mnt", "tmpfs", "rw");
  EXPECT_EQ(unmount("/mnt").status, 0);
  // Both settings travel as bits of one call; a lazy unmount is not a second attempt after a
  // forced one.
  EXPECT_EQ(unmounts_, (std::vector<std::pair<std::string, int>>{{"/mnt", MNT_FORCE | MNT_DETACH}}));
}

struct Refusal {
  int error_number;
  const char* message;
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in ::testing::Test a
// second time, next to the one UnmountDecisions already has.
class KernelRefusals : public UnmountDecisions, public ::testing::WithParamInterface<Refusal> {};

TEST_P(KernelRefusals, MessageAndStatus) {
  // The loop= option gives the unmount a device it could release; without it the check that
  // released_ is empty would prove little.
  record("none", "/mnt", "tmpfs", "rw,loop=/dev/loop3");
  answers_ = {GetParam().error_number};
  UnmountResult result = unmount("/mnt");
  EXPECT_EQ(result.status, EXIT_FAIL);
  EXPECT_FALSE(result.unmounted);
  EXPECT_EQ(err_, GetParam().message);
  // Nothing is released after a failure, and only a stale record (EINVAL)
  // leaves the table.
  EXPECT_TRUE(released_.empty());
  EXPECT_EQ(table_.entries().size(), GetParam().error_number == EINVAL ? 0u : 1u);
}

// Each message is the whole of stderr, newline included, so an additional line fails the case as
// well. The words for EIO are the C library's own text for that error.
INSTANTIATE_TEST_SUITE_P(
    Errors, KernelRefusals,
    ::testing::Values(Refusal{EBUSY, "umount: /mnt: device is busy\n"},
                      Refusal{EINVAL, "umount: /mnt: not mounted\n"},
                      Refusal{ENOENT, "umount: /mnt: not found\n"},
                      Refusal{EPERM, "umount: /mnt: must be superuser to umount\n"},
                      Refusal{EIO, "umount: /mnt: Input/output error\n"}));

TEST_F(UnmountDecisions, BusyWithReadOnlyFallback) {
  settings_.read_only = true;
  record("/dev/a", "/mnt", "ext2", "rw,noatime");
  answers_ = {EBUSY};
  UnmountResult result = unmount("/mnt");
  EXPECT_EQ(result.status, 0);
  // The result says unmounted although the file system is still there, read-only; a caller cannot
  // take the flag to mean that the node is free.
  EXPECT_TRUE(result.unmounted);
  EXPECT_EQ(err_, "umount: /mnt busy - remounted read-only\n");
  EXPECT_EQ(remounts_, (std::vector<std::pair<std::string, std::string>>{{"/dev/a", "/mnt"}}));
  // Still mounted: its record stays, and nothing is released or told.
  EXPECT_EQ(table_.entries().size(), 1u);
  EXPECT_TRUE(released_.empty());
}

TEST_F(UnmountDecisions, ReadOnlyFallbackThatFailsIsTheBusyFailure) {
  settings_.read_only = true;
  record("/dev/a", "/mnt", "ext2", "rw");
  answers_ = {EBUSY};
  remount_errno_ = EBUSY;
  EXPECT_EQ(unmount("/mnt").status, EXIT_FAIL);
  EXPECT_EQ(err_, "umount: /mnt: device is busy\n");
  // Only for a busy mount.
  answers_ = {EINVAL};
  // The first unmount left next_ at 1. Without the reset the only answer, EINVAL, would be skipped
  // and the unmount would succeed.
  next_ = 0;
  // The failed remount above was noted too and has to go before the list can show that EINVAL
  // causes none.
  remounts_.clear();
  EXPECT_EQ(unmount("/mnt").status, EXIT_FAIL);
  EXPECT_TRUE(remounts_.empty());
}

TEST_F(UnmountDecisions, WithoutARecordRootAsksTheKernel) {
  UnmountResult result = unmount("/nonexistent/place");
  EXPECT_EQ(result.status, 0);
  // The operand goes to the kernel exactly as it was given, since there is no record to take a
  // node from.
  EXPECT_EQ(unmounts_, (std::vector<std::pair<std::string, int>>{{"/nonexistent/place", 0}}));
}

TEST_F(UnmountDecisions, WithoutARecordAnOrdinaryUserIsRefused) {
  settings_.restricted = true;
  UnmountResult result = unmount("/nonexistent/place");
  // The status is EXIT_USAGE, not the EXIT_FAIL of a kernel refusal, because the caller is turned
  // away before any kernel call.
  EXPECT_EQ(result.status, EXIT_USAGE);
  EXPECT_EQ(err_, "umount: /nonexistent/place is not mounted (according to mtab)\n");
  EXPECT_TRUE(unmounts_.empty());
}

TEST_F(UnmountDecisions, LoopDevicesReleased) {
  settings_.verbose = 1;
  record("/srv/image", "/a", "ext2", "rw,loop=/dev/loop4");
  record("/dev/null", "/b", "ext2", "rw");
  EXPECT_EQ(unmount("/a").status, 0);
  // /dev/loop4 is released although release_loop is not set: the loop= option in the record is
  // enough. The order of the lines puts the release after the unmount.
  EXPECT_EQ(out_, "umount: /a unmounted\numount: /dev/loop4: loop device released\n");
  // Without -d a spec is left alone, and -d names only loop devices.
  settings_.release_loop = true;
  EXPECT_EQ(unmount("/b").status, 0);
  // The list still has only the device of /a: /dev/null is no loop device, so release_loop does
  // not apply to it.
  EXPECT_EQ(released_, std::vector<std::string>{"/dev/loop4"});
}

TEST_F(UnmountDecisions, ADeviceFoundFreeIsReleasedAndAFailureChangesNoStatus) {
  settings_.verbose = 1;
  record("/srv/image", "/a", "ext2", "rw,loop=/dev/loop4");
  record("/srv/image", "/b", "ext2", "rw,loop=/dev/loop5");
  release_answer_ = LoopRelease::already_free;
  EXPECT_EQ(unmount("/a").status, 0);
  // already_free is reported in the same words as a release; only failed, below, leaves the line
  // out.
  EXPECT_EQ(out_, "umount: /a unmounted\numount: /dev/loop4: loop device released\n");
  release_answer_ = LoopRelease::failed;
  EXPECT_EQ(unmount("/b").status, 0);
  EXPECT_EQ(out_, "umount: /b unmounted\n");
}

// A binding the kernel lets go of with the mount, or one found free before
// the unmount, gets no release call: by then the device may be someone
// else's. Both are looked at before the kernel call, and said as released.
TEST_F(UnmountDecisions, NoReleaseCallForAnAutoclearOrFreeBinding) {
  settings_.verbose = 1;
  record("/srv/image", "/a", "ext2", "rw,loop=/dev/loop4");
  record("/srv/other", "/b", "ext2", "rw,loop=/dev/loop6");
  autoclear_ = true;
  answers_ = {EBUSY};
  EXPECT_EQ(unmount("/a").status, EXIT_FAIL);
  // The kernel refused this unmount, yet the device was looked at, which shows that the look comes
  // first.
  EXPECT_EQ(looked_at_, std::vector<std::string>{"/dev/loop4"});
  EXPECT_EQ(unmount("/a").status, 0);
  EXPECT_EQ(out_, "umount: /a unmounted\numount: /dev/loop4: loop device released\n");
  autoclear_ = false;
  bound_ = false;
  EXPECT_EQ(unmount("/b").status, 0);
  EXPECT_EQ(out_, "umount: /b unmounted\numount: /dev/loop6: loop device released\n");
  // /dev/loop4 appears twice because the second try looks again instead of keeping what the failed
  // one saw.
  EXPECT_EQ(looked_at_, (std::vector<std::string>{"/dev/loop4", "/dev/loop4", "/dev/loop6"}));
  EXPECT_TRUE(released_.empty());
}

TEST_F(UnmountDecisions, TheNfsServerIsToldAfterAnUnmountOnly) {
  record("server:/export/home", "/home", "nfs", "rw,mountvers=3,mountport=635,addr=10.0.0.9");
  record("server:/export/gone", "/gone", "nfs", "rw,addr=10.0.0.9");
  record("server:/export", "/four", "nfs4", "rw,addr=10.0.0.9");
  EXPECT_EQ(unmount("/home").status, 0);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0].dir, "/export/home");
  // The notice is filled from the options: mountvers=3 gives the single version and mountport=635
  // the port, while the directory is the spec after the colon.
  EXPECT_EQ(told_[0].versions, (std::vector<u_long>{3}));
  EXPECT_EQ(told_[0].port, 635u);
  answers_ = {0, EINVAL};
  // Starting at 1 skips the 0, so /gone gets EINVAL and /four, past the end, is unmounted. The
  // count of 1 below then covers a failed nfs unmount and a successful nfs4 one.
  next_ = 1;
  EXPECT_EQ(unmount("/gone").status, EXIT_FAIL);
  EXPECT_EQ(unmount("/four").status, 0);
  EXPECT_EQ(told_.size(), 1u);
}

TEST_F(UnmountDecisions, AServerThatCannotBeToldIsSaidOnlyWithV) {
  record("server:/e", "/e", "nfs", "rw,addr=10.0.0.9");
  record("server:/f", "/f", "nfs", "rw,addr=10.0.0.9");
  server_answer_ = "RPC: Timed out";
  EXPECT_EQ(unmount("/e").status, 0);
  // Joining the streams checks in one step that nothing was said on either.
  EXPECT_EQ(out_ + err_, "");
  settings_.verbose = 1;
  EXPECT_EQ(unmount("/f").status, 0);
  EXPECT_EQ(out_, "umount: /f unmounted\numount: server:/f: could not tell the server: RPC: Timed out\n");
}

TEST_F(UnmountDecisions, AllInReverseOrderFilteredAndCounted) {
  settings_.verbose = 1;
  record("/dev/root", "/", "ext4", "rw");
  record("none", "/a", "tmpfs", "rw");
  record("/dev/x", "/b", "ext2", "rw,size=1m");
  record("none", "/c", "tmpfs", "rw,size=1m");
  ::testing::internal::CaptureStdout();
  // Both filters must match: /a has the type but not the option, /b the option but not the type,
  // so only /c goes.
  EXPECT_EQ(unmount_all(run_, std::string("tmpfs"), std::string("size=1m")), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "umount: /c unmounted\n");
  // The rest: one goes, one does not.
  answers_ = {0, EBUSY};
  // /c left next_ at 1. From 0, /b is tried first and goes, then /a is busy: a mixed result, hence
  // EXIT_SOMEOK.
  next_ = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(unmount_all(run_, std::nullopt, std::nullopt), EXIT_SOMEOK);
  ::testing::internal::GetCapturedStderr();
  answers_ = {EBUSY};
  next_ = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(unmount_all(run_, std::nullopt, std::nullopt), EXIT_FAIL);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "umount: /a: device is busy\n");
  std::vector<std::string> tried;
  for (const auto& [target, flags] : unmounts_) tried.push_back(target);
  // "/" is not among the targets although its record was in the table for each run. /a comes twice
  // since its failure kept its record.
  EXPECT_EQ(tried, (std::vector<std::string>{"/c", "/b", "/a", "/a"}));
  // Nothing chosen: nothing failed.
  EXPECT_EQ(unmount_all(run_, std::string("xfs"), std::nullopt), 0);
}

// Each rw and ro item is dropped wherever it stands and a single ro put in front:
// "size=1m,rw,ro,rw" leaves size=1m and becomes "ro,size=1m". An empty list gives "ro" with no
// comma.
TEST(ReadOnlyOptions, RwBecomesRoInFront) {
  EXPECT_EQ(read_only_options("rw"), "ro");
  EXPECT_EQ(read_only_options("rw,noexec,user=tester"), "ro,noexec,user=tester");
  EXPECT_EQ(read_only_options("ro,nosuid"), "ro,nosuid");
  EXPECT_EQ(read_only_options("defaults"), "ro,defaults");
  EXPECT_EQ(read_only_options("size=1m,rw,ro,rw"), "ro,size=1m");
  EXPECT_EQ(read_only_options(""), "ro");
}

}  // namespace
}  // namespace tarnwick
