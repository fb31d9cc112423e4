// SPDX-License-Identifier: MIT
// The decisions of a mount attempt and of a whole request, with the kernel
// played by the test: which calls are made with what, what is recorded, and
// which outcome comes back.
#include "driver/attempt.h"

#include <net/if.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/bind_flags.h"
#include "driver/request.h"
#include "support/mount_call.h"
#include "support/exit_status.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// One call the kernel was asked to make.
struct Call {
  std::string spec;
  // Absent and "none" are different answers. The first call of a bind names the type "none", while
  // a remount or a propagation call passes no type at all.
  std::optional<std::string> type;
  MountFlags flags;
  std::string data;  // the option text ("" for none)
};

// The checks on whole call lists need this. It takes in all four fields, so a stray flag bit or a
// leftover option word fails a test just as a missing call does.
bool operator==(const Call& a, const Call& b) {
  return a.spec == b.spec && a.type == b.type && a.flags == b.flags && a.data == b.data;
}

// Used by the test framework to print a mismatch. An absent type shows as (none), so it can be
// told from the type "none", and the stream is set back to decimal after the flags.
std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << "{" << call.spec << ", " << call.type.value_or("(none)") << ", 0x" << std::hex
             << call.flags << std::dec << ", \"" << call.data << "\"}";
}

// The kernel of a test: answers each mount call with the next errno of
// `answers` (0: mounted; none left: mounted) and keeps what it was asked.
class FakeKernel {
 public:
  // Puts both hooks into `run`. They hold a pointer to this object, so it must stay where it is,
  // neither moved nor destroyed, for as long as `run` may still mount or unmount.
  explicit FakeKernel(MountRun& run) {
    run.kernel_mount = [this](MountCall& call) {
      binary.push_back(call.binary_data);
      // A binary record is not a C string and must not be read as one, so it is kept as "", the
      // same as no data. `binary` tells the two apart.
      calls.push_back({call.spec, call.type, call.flags,
                       call.data && !call.binary_data ? static_cast<const char*>(call.data) : ""});
      // The mount point is kept outside Call because the case tables are built before a test has
      // its temporary directory and so cannot name it.
      nodes.push_back(call.node);
      // With answers {EINVAL} the first call fails with EINVAL and the second, past the end of the
      // list, mounts.
      int answer = next < answers.size() ? answers[next] : 0;
      // Both reply fields are written at each call, also when their list has run out, so nothing
      // said about an earlier refusal is left over if the caller uses the same MountCall again.
      call.kernel_messages = next < said.size() ? said[next] : std::vector<std::string>{};
      call.option_refused = next < item_refusals.size() && item_refusals[next];
      // One index serves the three reply lists, so entry n of each belongs to call n. It moves on
      // before either return, for mounted and refused calls alike.
      ++next;
      if (answer == 0) return 0;
      // Follows the system call convention of -1 with the reason in errno. It is set last so that
      // nothing in the hook can overwrite it.
      errno = answer;
      return -1;
    };
    // An unmount succeeds without using up an entry of `answers`, so those entries are counted
    // over mount calls alone.
    run.kernel_unmount = [this](const std::string& target, int flags) {
      unmounts.emplace_back(target, flags);
      return 0;
    };
  }

  // May be filled in after construction, since the hook reads it at call time. The count runs on
  // over several attempts made with the same kernel.
  std::vector<int> answers;
  // What the kernel says with each answer (kernel_messages of the call).
  std::vector<std::vector<std::string>> said;
  // Whether the kernel refused an item (not the server) with each answer.
  std::vector<bool> item_refusals;
  std::size_t next = 0;
  std::vector<bool> binary;  // the data of each call was a binary record
  std::vector<Call> calls;
  std::vector<std::string> nodes;
  std::vector<std::pair<std::string, int>> unmounts;
};

// Gives a test its own empty directory as the mount point, settings that keep the attempt away
// from the system's files, and the captured output to compare. The framework builds a new fixture
// for each test, so changed settings do not carry over.
class MountDecisions : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/attempt_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    node_ = pattern;
    // Nothing is written to /etc/mtab; the record shows on standard output
    // (-v), and no helper program is looked for.
    settings_.nomtab = true;
    settings_.verbose = 1;
    settings_.use_helpers = false;
  }
  // Also removes the directories a test had made below the mount point, and runs even when an
  // ASSERT has ended the test early.
  void TearDown() override { fs::remove_all(node_); }

  // Runs `make` with standard output and error captured.
  template <typename Make>
  MountOutcome captured(Make&& make) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Only `make` runs between start and end of the capture, so the framework's own failure
    // messages are not swallowed. out_ and err_ are replaced each time; after a second call the
    // first one's text is gone.
    MountOutcome outcome = make();
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  // The line -v prints for a recorded mount. For spec "none", type "tmpfs" and options
  // "rw,size=1m" it is "none on <node_> type tmpfs (rw,size=1m)" and a newline.
  std::string record(const std::string& spec, const std::string& type,
                     const std::string& options) const {
    return spec + " on " + node_ + " type " + type + " (" + options + ")\n";
  }

  // Tests change these before they build the MountRun that takes them.
  CommandSettings settings_;
  std::string node_;
  std::string out_, err_;
};

// One row of the attempt table: the request, the kernel's replies, and what must be seen
// afterwards.
struct AttemptCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  const char* spec;
  const char* type;     // null: absent
  const char* options;  // null: absent
  bool fake;
  // May be shorter than `calls`: the calls without an entry succeed.
  std::vector<int> answers;
  // Flags that a bind's second call takes over from the mount point depend on the machine, so they
  // are left out here and added by the test.
  std::vector<Call> calls;
  MountOutcome::Kind kind;
  int status;
  // 1 also means that the outcome must be marked by_kernel. A faked mount has 0 although its kind
  // is `mounted`.
  int mounts_done;
  const char* recorded_type;     // null: nothing recorded
  // Read only when recorded_type is set; it must not be null then, because it is turned into a
  // std::string.
  const char* recorded_options;
  bool unmounted;  // the mount was taken away again
};

class AttemptTable : public MountDecisions, public ::testing::WithParamInterface<AttemptCase> {};

constexpr MountFlags BIND_RO = MS_BIND | MS_RDONLY;

// Traces for the less obvious rows. "bind,nosuid" with answers {0, EPERM}: the bind succeeds, the
// remount that applies nosuid is refused, so the new mount is detached and nothing is recorded.
// "shared,size=1m,rprivate" makes three calls, the mount and then one for each propagation word in
// the order written, with rprivate as MS_PRIVATE | MS_REC. A refused propagation word undoes a new
// mount but leaves a remount alone, since that mount was there before.
INSTANTIATE_TEST_SUITE_P(
    Table, AttemptTable,
    ::testing::Values(
        AttemptCase{"mounted", "none", "tmpfs", "size=1m", false, {},
                    {{"none", "tmpfs", 0, "size=1m"}},
                    MountOutcome::Kind::mounted, 0, 1, "tmpfs", "rw,size=1m", false},
        AttemptCase{"faked_without_a_call", "none", "tmpfs", "ro", true, {}, {},
                    MountOutcome::Kind::mounted, 0, 0, "tmpfs", "ro", false},
        AttemptCase{"type_list_in_order", "/dev/sdz9", "ext3,ext2", nullptr, false, {EINVAL},
                    {{"/dev/sdz9", "ext3", 0, ""}, {"/dev/sdz9", "ext2", 0, ""}},
                    MountOutcome::Kind::mounted, 0, 1, "ext2", "rw", false},
        AttemptCase{"negated_list_goes_as_it_stands", "/dev/sdz9", "nonfs,nosmbfs", nullptr, false,
                    {}, {{"/dev/sdz9", "nonfs,nosmbfs", 0, ""}},
                    MountOutcome::Kind::mounted, 0, 1, "nonfs,nosmbfs", "rw", false},
        AttemptCase{"remount_without_type", "none", nullptr, "remount,ro", false, {},
                    {{"none", std::nullopt, MS_REMOUNT | MS_RDONLY, ""}},
                    MountOutcome::Kind::mounted, 0, 1, "unknown", "ro", false},
        AttemptCase{"bind_with_flags_two_calls", "/srv", nullptr, "bind,ro", false, {},
                    {{"/srv", "none", BIND_RO, ""}, {"none", std::nullopt, MS_REMOUNT | BIND_RO, ""}},
                    MountOutcome::Kind::mounted, 0, 1, "none", "ro,bind", false},
        AttemptCase{"bind_flags_refused_takes_it_away", "/srv", nullptr, "bind,nosuid", false,
                    {0, EPERM},
                    {{"/srv", "none", MS_BIND | MS_NOSUID, ""},
                     {"none", std::nullopt, MS_REMOUNT | MS_BIND | MS_NOSUID, ""}},
                    MountOutcome::Kind::failed, EXIT_FAIL, 0, nullptr, nullptr, true},
        AttemptCase{"plain_bind_one_call", "/srv", nullptr, "bind", false, {},
                    {{"/srv", "none", MS_BIND, ""}},
                    MountOutcome::Kind::mounted, 0, 1, "none", "rw,bind", false},
        AttemptCase{"write_protected_asks_for_read_only", "/dev/sdz9", "ext2", nullptr, false,
                    {EROFS}, {{"/dev/sdz9", "ext2", 0, ""}},
                    MountOutcome::Kind::retry_read_only, 0, 0, nullptr, nullptr, false},
        AttemptCase{"read_only_and_refused_fails", "/dev/sdz9", "ext2", "ro", false, {EACCES},
                    {{"/dev/sdz9", "ext2", MS_RDONLY, ""}},
                    MountOutcome::Kind::failed, EXIT_FAIL, 0, nullptr, nullptr, false},
        AttemptCase{"unknown_type_fails", "/dev/sdz9", "nosuchfs", nullptr, false, {ENODEV},
                    {{"/dev/sdz9", "nosuchfs", 0, ""}},
                    MountOutcome::Kind::failed, EXIT_FAIL, 0, nullptr, nullptr, false},
        AttemptCase{"program_bits_stay_out_of_the_call", "none", "tmpfs", "user,_netdev,noauto",
                    false, {}, {{"none", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, ""}},
                    MountOutcome::Kind::mounted, 0, 1, "tmpfs", "rw,noexec,nosuid,nodev,_netdev",
                    false},
        AttemptCase{"todays_keywords_reach_the_call", "none", "tmpfs",
                    "iversion,silent,lazytime,relatime,nosymfollow", false, {},
                    {{"none", "tmpfs",
                      MS_I_VERSION | MS_SILENT | MS_LAZYTIME | MS_RELATIME | MS_NOSYMFOLLOW, ""}},
                    MountOutcome::Kind::mounted, 0, 1, "tmpfs",
                    "rw,relatime,lazytime,iversion,nosymfollow", false},
        AttemptCase{"fstab_only_options_are_no_data", "none", "tmpfs",
                    "x-systemd.automount,nofail,size=1m,comment=c,X-z", false, {},
                    {{"none", "tmpfs", 0, "size=1m"}},
                    MountOutcome::Kind::mounted, 0, 1, "tmpfs", "rw,size=1m,x-systemd.automount",
                    false},
        AttemptCase{"bind_with_atime_flags_two_calls", "/srv", nullptr, "bind,relatime,nosymfollow",
                    false, {},
                    {{"/srv", "none", MS_BIND | MS_RELATIME | MS_NOSYMFOLLOW, ""},
                     {"none", std::nullopt, MS_REMOUNT | MS_BIND | MS_RELATIME | MS_NOSYMFOLLOW, ""}},
                    MountOutcome::Kind::mounted, 0, 1, "none", "rw,bind,relatime,nosymfollow",
                    false},
        // A refused second call is reported, never retried read-only.
        AttemptCase{"bind_flags_refused_with_erofs", "/srv", nullptr, "bind,noexec", false,
                    {0, EROFS},
                    {{"/srv", "none", MS_BIND | MS_NOEXEC, ""},
                     {"none", std::nullopt, MS_REMOUNT | MS_BIND | MS_NOEXEC, ""}},
                    MountOutcome::Kind::failed, EXIT_FAIL, 0, nullptr, nullptr, true},
        AttemptCase{"propagation_words_after_the_mount", "none", "tmpfs", "shared,size=1m,rprivate",
                    false, {},
                    {{"none", "tmpfs", 0, "size=1m"},
                     {"none", std::nullopt, MS_SHARED, ""},
                     {"none", std::nullopt, MS_PRIVATE | MS_REC, ""}},
                    MountOutcome::Kind::mounted, 0, 1, "tmpfs", "rw,size=1m", false},
        AttemptCase{"refused_propagation_takes_the_mount_away", "none", "tmpfs",
                    "unbindable,slave", false, {0, 0, EPERM},
                    {{"none", "tmpfs", 0, ""},
                     {"none", std::nullopt, MS_UNBINDABLE, ""},
                     {"none", std::nullopt, MS_SLAVE, ""}},
                    MountOutcome::Kind::failed, EXIT_FAIL, 0, nullptr, nullptr, true},
        AttemptCase{"refused_propagation_leaves_a_remount", "none", nullptr, "remount,ro,shared",
                    false, {0, EINVAL},
                    {{"none", std::nullopt, MS_REMOUNT | MS_RDONLY, ""},
                     {"none", std::nullopt, MS_SHARED, ""}},
                    MountOutcome::Kind::failed, EXIT_FAIL, 0, nullptr, nullptr, false},
        AttemptCase{"propagation_words_faked", "none", "tmpfs", "shared", true, {}, {},
                    MountOutcome::Kind::mounted, 0, 0, "tmpfs", "rw", false}),
    [](const ::testing::TestParamInfo<AttemptCase>& info) { return std::string(info.param.name); });

// Runs one row through mount_attempt and compares the calls, the outcome, the counter, the record
// and any unmount.
TEST_P(AttemptTable, CallsOutcomeAndRecord) {
  const AttemptCase& c = GetParam();
  settings_.fake = c.fake;
  MountRun run(settings_);
  FakeKernel kernel(run);
  kernel.answers = c.answers;
  AttemptRequest request;
  request.spec = c.spec;
  request.node = node_;
  // A null must leave the optional empty; building a std::string from a null pointer is undefined.
  if (c.type) request.type = c.type;
  if (c.options) request.options = c.options;

  MountOutcome outcome = captured([&] { return mount_attempt(run, request, false); });
  // A bind's second call keeps the restrictions the new mount has; here the
  // "new mount" is the test's directory.
  std::vector<Call> expected_calls = c.calls;
  // Only calls with both MS_REMOUNT and MS_BIND are adjusted. For "bind,ro" the first call stays
  // MS_BIND | MS_RDONLY, and the second gains whatever the test directory's file system carries,
  // such as nosuid where /tmp is mounted so. Without this the result would depend on the machine.
  for (Call& call : expected_calls)
    if ((call.flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
      call.flags |= bind_inherited_flags(node_).value();
  // Compares number, order and content in one go, so an extra call fails as well.
  EXPECT_EQ(kernel.calls, expected_calls);
  for (const std::string& node : kernel.nodes) EXPECT_EQ(node, node_);
  EXPECT_EQ(outcome.kind, c.kind) << err_;
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(run.mounts_done, c.mounts_done);
  // by_kernel separates a real mount from one that merely counts as done. In the faked rows the
  // kind is `mounted`, by_kernel is false and the counter stays 0.
  EXPECT_EQ(outcome.kind == MountOutcome::Kind::mounted && outcome.by_kernel, c.mounts_done == 1);
  // Rows without a recorded type expect empty standard output. As -v is on, a record written after
  // a refusal would show up here.
  std::string expected_record = c.recorded_type ? record(c.spec, c.recorded_type,
                                                         c.recorded_options) : "";
  EXPECT_EQ(out_, expected_record);
  if (c.unmounted) {
    ASSERT_EQ(kernel.unmounts.size(), 1u);
    // The cast makes the pair's second member an int like the recorded one; the C library may
    // declare MNT_DETACH as an enumerator.
    EXPECT_EQ(kernel.unmounts[0], std::make_pair(node_, static_cast<int>(MNT_DETACH)));
  } else {
    EXPECT_TRUE(kernel.unmounts.empty());
  }
}

TEST_F(MountDecisions, NoautoIsPassedOverInMountAll) {
  settings_.mount_all = true;
  MountRun run(settings_);
  FakeKernel kernel(run);
  // The fields are given by position: spec, mount point, type, options, and then the remaining
  // ones.
  AttemptRequest request{"none", node_, std::string("tmpfs"), std::string("noauto"), 0, 0, false};
  MountOutcome outcome = captured([&] { return mount_attempt(run, request, false); });
  EXPECT_TRUE(kernel.calls.empty());
  // An entry passed over counts as success, so "noauto" lines do not turn a mount of everything
  // into a failure. by_kernel is what shows that nothing was mounted.
  EXPECT_EQ(outcome.kind, MountOutcome::Kind::mounted);
  EXPECT_FALSE(outcome.by_kernel);
  // Joining both streams checks with one comparison that the entry is passed over in silence, even
  // with -v.
  EXPECT_EQ(out_ + err_, "");
}

TEST_F(MountDecisions, NofailSkipsAMissingDevice) {
  MountRun run(settings_);
  FakeKernel kernel(run);
  // A name inside the test's own new directory, so the device is sure to be missing.
  std::string missing = node_ + "/no-such-disk";
  // The second text checks that nofail is found between other words as well as alone.
  for (const char* options : {"nofail", "ro,nofail,x-systemd.device-timeout=1"}) {
    AttemptRequest request{missing, node_, std::string("ext2"), std::string(options), 0, 0, false};
    MountOutcome outcome = captured([&] { return mount_attempt(run, request, false); });
    EXPECT_TRUE(kernel.calls.empty());
    EXPECT_EQ(outcome.kind, MountOutcome::Kind::mounted);
    // With kind `mounted` and by_kernel false, the skip is a success for the exit status but is
    // not taken for a mount.
    EXPECT_FALSE(outcome.by_kernel);
    EXPECT_EQ(out_, "mount: " + missing + " not present, skipped (nofail)\n");
    EXPECT_EQ(err_, "");
  }
  // Without nofail, or with a device that is there, the mount is tried.
  AttemptRequest plain{missing, node_, std::string("ext2"), std::nullopt, 0, 0, false};
  // The skipped attempts made no call, so the kernel is still at its first answer: ENOENT goes to
  // `plain`, and `present` finds the list used up and mounts.
  kernel.answers = {ENOENT};
  EXPECT_EQ(captured([&] { return mount_attempt(run, plain, false); }).status, EXIT_FAIL);
  // The directory stands in as a device that exists. Being there is enough for the attempt to go
  // on to the kernel, nofail or not.
  AttemptRequest present{node_, node_, std::string("ext2"), std::string("nofail"), 0, 0, false};
  captured([&] { return mount_attempt(run, present, false); });
  // One call from `plain` and one from `present`; the two skipped attempts add none.
  EXPECT_EQ(kernel.calls.size(), 2u);
}

TEST_F(MountDecisions, RootOnlyWordsRefusedForAUser) {
  // The caller is treated as an ordinary user, whatever user the test itself runs as.
  settings_.restricted = true;
  MountRun run(settings_);
  FakeKernel kernel(run);
  // Does not exist yet, so the check at the end can show that the refusal comes before
  // X-mount.mkdir makes anything.
  std::string made = node_ + "/made";
  // "users" opens a mount to ordinary users, so it is the word after it that gets refused. Two
  // words are tried because X-mount.mkdir has a message that names it.
  for (auto [options, message] : {std::pair{"users,shared", "mount: only root can do that\n"},
                                  std::pair{"users,X-mount.mkdir",
                                            "mount: only root can use X-mount.mkdir\n"}}) {
    AttemptRequest request{"none", made, std::string("tmpfs"), std::string(options), 0, 0, false};
    MountOutcome outcome = captured([&] { return mount_attempt(run, request, false); });
    EXPECT_EQ(outcome.kind, MountOutcome::Kind::failed);
    // A word the caller may not use is a usage error, unlike the EXIT_FAIL of a mount the kernel
    // refused.
    EXPECT_EQ(outcome.status, EXIT_USAGE);
    EXPECT_EQ(err_, message);
  }
  EXPECT_TRUE(kernel.calls.empty());
  EXPECT_FALSE(fs::exists(made));
}

TEST_F(MountDecisions, MkdirMakesTheMountPointAndItsParents) {
  MountRun run(settings_);
  FakeKernel kernel(run);
  // Three levels are missing, so the parents have to be made as well as the mount point itself.
  std::string made = node_ + "/a/b/c";
  AttemptRequest request{"none", made, std::string("tmpfs"), std::string("X-mount.mkdir=0710"),
                         0, 0, false};
  EXPECT_EQ(captured([&] { return mount_attempt(run, request, false); }).kind,
            MountOutcome::Kind::mounted);
  // The given mode applies to the parents too. 0710 has no bit that the common umask 022 would
  // clear, so the permissions can be compared exactly.
  for (const std::string& path : {node_ + "/a", node_ + "/a/b", made}) {
    ASSERT_TRUE(fs::is_directory(path)) << path;
    EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0710)) << path;
  }
  ASSERT_EQ(kernel.nodes.size(), 1u);
  EXPECT_EQ(kernel.nodes[0], made);

  // Under -f nothing is made.
  settings_.fake = true;
  // This run has no FakeKernel: a faked attempt makes no kernel call, so there is nothing to
  // answer.
  MountRun faked(settings_);
  AttemptRequest other{"none", node_ + "/d", std::string("tmpfs"), std::string("X-mount.mkdir"),
                       0, 0, false};
  captured([&] { return mount_attempt(faked, other, false); });
  EXPECT_FALSE(fs::exists(node_ + "/d"));
}

// ---- the steps of the new mount calls ---------------------------------------

TEST_F(MountDecisions, StepsReachTheKernelCall) {
  MountRun run(settings_);
  std::vector<MountSteps> seen;
  std::vector<MountFlags> flags;
  // Takes the place of FakeKernel, which neither keeps the steps nor reports a detached mount.
  run.kernel_mount = [&](MountCall& call) {
    // The steps are copied, as the pointer need not outlive the call. A null pointer becomes an
    // empty MountSteps, so the last check below accepts both "no steps" and "steps with nothing
    // set".
    seen.push_back(call.steps ? *call.steps : MountSteps{});
    flags.push_back(call.flags);
    // Tells the attempt that the mount was made detached with its flags already on it. FakeKernel
    // leaves this unset, which is why "bind,ro" takes two calls in the table and one here.
    call.made_detached = call.steps != nullptr;
    return 0;
  };
  AttemptRequest request{"/src", node_, std::nullopt,
                         std::string("bind,ro,X-mount.mode=0750,nodev=recursive"), 0, 0, false};
  MountOutcome outcome = captured([&] { return mount_attempt(run, request, false); });
  EXPECT_EQ(outcome.kind, MountOutcome::Kind::mounted);
  // One call: the detached bind carries its own flags, no second call.
  ASSERT_EQ(seen.size(), 1u);
  // The recursive nodev is not among the call's flags; it travels in tree_set, because it concerns
  // the whole tree and not just the top mount.
  EXPECT_EQ(flags[0], BIND_RO);
  // The text is read as octal: 0750 is 488 in decimal, not 750.
  EXPECT_EQ(seen[0].mode, 0750u);
  EXPECT_EQ(seen[0].tree_set, unsigned{MOUNT_ATTR_NODEV});
  EXPECT_EQ(seen[0].tree_word, "nodev=recursive");
  // nodev=recursive is recorded as written, while X-mount.mode, which acts once at mount time, is
  // left out.
  EXPECT_EQ(out_, record("/src", "none", "ro,bind,nodev=recursive"));

  // Without such options the call has no steps at all.
  AttemptRequest plain{"none", node_, std::string("tmpfs"), std::string("size=1m"), 0, 0, false};
  captured([&] { return mount_attempt(run, plain, false); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].any());
}

TEST_F(MountDecisions, ARefusedStepIsReportedAndNothingRecorded) {
  MountRun run(settings_);
  int calls = 0;
  run.kernel_mount = [&](MountCall& call) {
    ++calls;
    // Naming the step marks the failure as one of a step and not of the file system type. A plain
    // EINVAL for ext3 would have moved on to ext2.
    call.refused_step = "X-mount.subdir";
    errno = ENOSYS;
    return -1;
  };
  AttemptRequest request{"/dev/sdz9", node_, std::string("ext3,ext2"),
                         std::string("X-mount.subdir=data"), 0, 0, false};
  MountOutcome outcome = captured([&] { return mount_attempt(run, request, false); });
  EXPECT_EQ(outcome.kind, MountOutcome::Kind::failed);
  EXPECT_EQ(outcome.status, EXIT_FAIL);
  // The type list stops at the type whose step was refused; no read-only retry.
  EXPECT_EQ(calls, 1);
  // The message names the refused option, where errno alone would give only a general reason.
  EXPECT_EQ(err_, "mount: X-mount.subdir not supported by this kernel\n");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(run.mounts_done, 0);
}

TEST_F(MountDecisions, CommandLineReadOnlyAndReadWriteWin) {
  settings_.readonly = true;
  MountRun run(settings_);
  FakeKernel kernel(run);
  // The option text asks for rw against the command line's read-only setting, so the flags show
  // which of the two wins.
  AttemptRequest request{"none", node_, std::string("tmpfs"), std::string("rw"), 0, 0, false};
  captured([&] { return mount_attempt(run, request, false); });
  ASSERT_EQ(kernel.calls.size(), 1u);
  EXPECT_EQ(kernel.calls[0].flags, MS_RDONLY);
}

// ---- the kernel's own words -------------------------------------------------

TEST_F(MountDecisions, KernelLinesFollowTheDiagnosis) {
  MountRun run(settings_);
  FakeKernel kernel(run);
  kernel.answers = {EINVAL};
  // The tab in the second line checks that control characters are not passed on raw to the
  // terminal.
  kernel.said = {{"tmpfs: Unknown parameter 'sise'", "second\tline"}};
  AttemptRequest request{"none", node_, std::string("tmpfs"), std::string("sise=1m"), 0, 0, false};
  MountOutcome outcome = captured([&] { return mount_attempt(run, request, false); });
  EXPECT_EQ(outcome.kind, MountOutcome::Kind::failed);
  // The kernel's lines come after the program's own diagnosis, one "kernel:" line for each
  // message. The tab, character 9, is printed as \011, its octal value.
  EXPECT_EQ(err_,
            "mount: wrong fs type, bad option, bad superblock on none,\n"
            "       or too many mounted file systems\n"
            "       kernel: tmpfs: Unknown parameter 'sise'\n"
            "       kernel: second\\011line\n");
}

TEST_F(MountDecisions, OnlyTheLastRefusalOfATypeListSpeaks) {
  MountRun run(settings_);
  FakeKernel kernel(run);
  kernel.answers = {EINVAL, ENODEV};
  // Only the call for ext3 has something to say. The call for nosuchfs fails last and in silence.
  kernel.said = {{"ext3: not this one"}, {}};
  AttemptRequest request{"/dev/sdz9", node_, std::string("ext3,nosuchfs"), std::nullopt, 0, 0,
                         false};
  captured([&] { return mount_attempt(run, request, false); });
  EXPECT_EQ(kernel.calls.size(), 2u);
  // A line about ext3 printed below the diagnosis for nosuchfs would point at the wrong type, so
  // it has to be dropped.
  EXPECT_EQ(err_.find("kernel:"), std::string::npos) << err_;
}

TEST_F(MountDecisions, WriteProtectedRetryKeepsTheKernelsLine) {
  MountRun run(settings_);
  FakeKernel kernel(run);
  // EACCES is taken as a sign of write protection just as EROFS is. The second answer lets the
  // read-only retry through.
  kernel.answers = {EACCES, 0};
  kernel.said = {{"ext2: device is read-only"}};
  MountOutcome outcome = captured([&] {
    // By position: spec, mount point, type, options from fstab, options from the command line, and
    // then the remaining fields.
    return mount_request(
        run, MountRequest{"/dev/sdz9", node_, std::string("ext2"), std::nullopt, std::nullopt, 0, 0});
  });
  EXPECT_EQ(outcome.kind, MountOutcome::Kind::mounted);
  // The retry succeeds, yet the reason the kernel gave for the first refusal is still shown, below
  // the notice that explains the read-only mount.
  EXPECT_EQ(err_, "mount: block device /dev/sdz9 is write-protected, mounting read-only\n"
                  "       kernel: ext2: device is read-only\n");
}

// ---- the request: options merged, type inferred, retries run --------------

TEST_F(MountDecisions, RequestRetriesAWriteProtectedMediumReadOnly) {
  MountRun run(settings_);
  FakeKernel kernel(run);
  // One answer for the writable try and one for the read-only retry.
  kernel.answers = {EROFS, 0};
  MountOutcome outcome = captured([&] {
    return mount_request(run, MountRequest{"/dev/sdz9", node_, std::string("ext2"),
                                           std::string("noexec"), std::nullopt, 0, 0});
  });
  ASSERT_EQ(kernel.calls.size(), 2u);
  EXPECT_EQ(kernel.calls[0].flags, MS_NOEXEC);
  // The retry keeps the flags of the first try and adds MS_RDONLY; losing noexec here would mount
  // with fewer restrictions than were asked for.
  EXPECT_EQ(kernel.calls[1], (Call{"/dev/sdz9", "ext2", MS_NOEXEC | MS_RDONLY, ""}));
  EXPECT_EQ(err_, "mount: block device /dev/sdz9 is write-protected, mounting read-only\n");
  EXPECT_EQ(outcome.kind, MountOutcome::Kind::mounted);
  // Comparing the whole output shows that the refused first try left no record and that the mount
  // is recorded as ro.
  EXPECT_EQ(out_, record("/dev/sdz9", "ext2", "ro,noexec"));
}

TEST_F(MountDecisions, RequestRetriesOnceOnly) {
  MountRun run(settings_);
  FakeKernel kernel(run);
  // The retry gets the same refusal. It was already read-only, so there is nothing further to ask
  // for and the request ends.
  kernel.answers = {EROFS, EROFS};
  MountOutcome outcome = captured([&] {
    return mount_request(
        run, MountRequest{"/dev/sdz9", node_, std::string("ext2"), std::nullopt, std::nullopt, 0, 0});
  });
  EXPECT_EQ(kernel.calls.size(), 2u);
  EXPECT_EQ(err_, "mount: block device /dev/sdz9 is write-protected, mounting read-only\n"
                  "mount: cannot mount block device /dev/sdz9 read-only\n");
  EXPECT_EQ(outcome.kind, MountOutcome::Kind::failed);
  EXPECT_EQ(outcome.status, EXIT_FAIL);
}

TEST_F(MountDecisions, RequestJoinsFstabAndCommandLineOptions) {
  MountRun run(settings_);
  FakeKernel kernel(run);
  captured([&] {
    // Joined, the options are "uid=useruid,ro,rw,mode=700". ro and rw cancel out to flags 0, and
    // what is left as data is the uid and mode=700.
    return mount_request(run, MountRequest{"none", node_, std::string("tmpfs"),
                                           std::string("uid=useruid,ro"), std::string("rw,mode=700"),
                                           0, 0});
  });
  ASSERT_EQ(kernel.calls.size(), 1u);
  // The command line's rw comes last and wins; the placeholder is the
  // caller's own uid.
  EXPECT_EQ(kernel.calls[0], (Call{"none", "tmpfs", 0, "uid=" + std::to_string(getuid()) +
                                                           ",mode=700"}));
}

TEST_F(MountDecisions, RequestInfersTheTypeFromTheSpec) {
  MountRun run(settings_);
  FakeKernel kernel(run);
  captured([&] {
    return mount_request(
        run, MountRequest{"//server/share", node_, std::nullopt, std::nullopt, std::nullopt, 0, 0});
  });
  ASSERT_EQ(kernel.calls.size(), 1u);
  EXPECT_EQ(kernel.calls[0].type, "cifs");
  // A search and not a comparison, because under -v the record of the mount is on standard output
  // too.
  EXPECT_NE(out_.find("I'll assume cifs because of the // prefix"), std::string::npos);
}

TEST_F(MountDecisions, RequestWithABindInfersNoType) {
  // The bind comes from the command's own setting here, not from a word in the options.
  settings_.kind_flags = MS_BIND;
  MountRun run(settings_);
  FakeKernel kernel(run);
  captured([&] {
    // A spec in host:dir form would otherwise suggest NFS. For a bind the source is a path, so no
    // type is guessed and "none" goes to the kernel.
    return mount_request(
        run, MountRequest{"srv:/x", node_, std::nullopt, std::nullopt, std::nullopt, 0, 0});
  });
  ASSERT_EQ(kernel.calls.size(), 1u);
  EXPECT_EQ(kernel.calls[0].type, "none");
}

TEST_F(MountDecisions, MalformedUuidEndsTheRun) {
  MountRun run(settings_);
  FakeKernel kernel(run);
  MountOutcome outcome = captured([&] {
    return mount_request(
        run, MountRequest{"UUID=nonsense", node_, std::nullopt, std::nullopt, std::nullopt, 0, 0});
  });
  EXPECT_TRUE(kernel.calls.empty());
  // end_program differs from `failed`: it asks the caller to stop altogether and not to go on to
  // further mounts.
  EXPECT_EQ(outcome.kind, MountOutcome::Kind::end_program);
  EXPECT_EQ(outcome.status, EXIT_USAGE);
  EXPECT_EQ(err_, "mount: bad UUID\n");
}


// ---- NFS on a kernel that reads text options -------------------------------

// The versions each call offered, in order.
std::vector<std::string> offered_versions(const FakeKernel& kernel) {
  std::vector<std::string> versions;
  for (const Call& call : kernel.calls) {
    // Also finds the tail of "nfsvers=", so both spellings are read. "minorversion=" does not
    // match, since "vers" is not followed by "=" there.
    std::size_t at = call.data.find("vers=");
    // For "vers=4.2,proto=tcp" `at` is 0 and the comma is at 8, so 8 - 0 - 5 = 3 characters from
    // position 5 give "4.2". Without a comma the length becomes huge and substr stops at the end
    // of the text. A call without a version gives "".
    versions.push_back(at == std::string::npos
                           ? ""
                           : call.data.substr(at + 5, call.data.find(',', at) - at - 5));
  }
  return versions;
}

// One row of the version table: what is asked for, how the kernel replies to each offer, and which
// versions must have been offered by the end.
struct NegotiationCase {
  const char* name;
  const char* type;
  const char* options;  // nullptr: none
  std::vector<int> answers;
  // Tells a refused option from a refused version where errno is the same for both, as with
  // EINVAL.
  std::vector<bool> item_refusals;
  std::vector<std::string> offered;
  MountOutcome::Kind kind;
  const char* recorded_type;     // when mounted
  const char* recorded_options;  // when mounted
};

class NfsNegotiation : public MountDecisions,
                       public ::testing::WithParamInterface<NegotiationCase> {};

// "down_to_3_on_not_offered": 4.2, 4.1 and 4.0 are refused with three different errors that mean
// "not offered", and 3 is mounted. "refused_item_stops" gets EINVAL too, but marked as an option's
// fault, so a lower version would not help and is not tried. Type nfs4 ends its list at 4.0, and a
// version given in the options is the only one offered. A mount asked for as nfs is recorded as
// nfs4 when a 4.x version was taken.
INSTANTIATE_TEST_SUITE_P(
    Table, NfsNegotiation,
    ::testing::Values(
        NegotiationCase{"newest_first", "nfs", nullptr, {}, {}, {"4.2"},
                        MountOutcome::Kind::mounted, "nfs4", "vers=4.2,addr=127.0.0.1"},
        NegotiationCase{"down_to_3_on_not_offered", "nfs", "soft",
                        {EPROTONOSUPPORT, ENOENT, EINVAL, 0}, {}, {"4.2", "4.1", "4.0", "3"},
                        MountOutcome::Kind::mounted, "nfs", "soft,vers=3,addr=127.0.0.1"},
        NegotiationCase{"nfs4_stays_with_4", "nfs4", nullptr,
                        {EPROTONOSUPPORT, EPROTONOSUPPORT, EPROTONOSUPPORT}, {},
                        {"4.2", "4.1", "4.0"}, MountOutcome::Kind::failed, "", ""},
        NegotiationCase{"nfs4_takes_4_1", "nfs4", nullptr, {EPROTONOSUPPORT, 0}, {},
                        {"4.2", "4.1"}, MountOutcome::Kind::mounted, "nfs4",
                        "vers=4.1,addr=127.0.0.1"},
        NegotiationCase{"other_errors_stop", "nfs", nullptr, {ETIMEDOUT}, {}, {"4.2"},
                        MountOutcome::Kind::failed, "", ""},
        NegotiationCase{"refused_item_stops", "nfs", "nconnect=x", {EINVAL}, {true}, {"4.2"},
                        MountOutcome::Kind::failed, "", ""},
        NegotiationCase{"pinned_version", "nfs", "vers=4.1", {EPROTONOSUPPORT}, {}, {"4.1"},
                        MountOutcome::Kind::failed, "", ""},
        NegotiationCase{"pinned_3", "nfs", "nfsvers=3,nconnect=2", {}, {}, {"3"},
                        MountOutcome::Kind::mounted, "nfs",
                        "nfsvers=3,nconnect=2,addr=127.0.0.1"},
        NegotiationCase{"minorversion_pins", "nfs4", "minorversion=1", {}, {}, {"4.1"},
                        MountOutcome::Kind::mounted, "nfs4",
                        "minorversion=1,addr=127.0.0.1"}),
    [](const ::testing::TestParamInfo<NegotiationCase>& info) {
      return std::string(info.param.name);
    });

TEST_P(NfsNegotiation, OffersVersionsInTurnAndStopsOnOtherErrors) {
  const NegotiationCase& c = GetParam();
  MountRun run(settings_);
  FakeKernel kernel(run);
  kernel.answers = c.answers;
  kernel.item_refusals = c.item_refusals;
  MountOutcome outcome = captured([&] {
    // A numeric address needs no name lookup, so the test does not depend on a resolver.
    return mount_request(run, MountRequest{"127.0.0.1:/export", node_, std::string(c.type),
                                           std::nullopt,
                                           c.options ? std::optional<std::string>(c.options)
                                                     : std::nullopt,
                                           0, 0});
  });
  EXPECT_EQ(offered_versions(kernel), c.offered);
  EXPECT_EQ(outcome.kind, c.kind) << err_;
  for (const Call& call : kernel.calls) {
    EXPECT_EQ(call.spec, "127.0.0.1:/export");
    // The kernel gets the type as it was asked for, even where the record says nfs4 after the
    // negotiation.
    EXPECT_EQ(call.type, c.type);
    // The transport and the address are added by the command. Searching for them leaves room for
    // words around them that differ between versions.
    EXPECT_NE(call.data.find(",proto=tcp,addr=127.0.0.1"), std::string::npos) << call.data;
  }
  if (c.kind == MountOutcome::Kind::mounted) {
    // With -v, the notices about versions not offered come before the record, so the record is
    // searched for and not compared with the whole output.
    EXPECT_NE(out_.find(record("127.0.0.1:/export", c.recorded_type, std::string("rw,") + c.recorded_options)),
              std::string::npos)
        << out_;
    EXPECT_EQ(err_, "");
  } else {
    EXPECT_EQ(outcome.status, EXIT_FAIL);
    // rfind from position 0 can match only at the start, so this asks whether the message begins
    // with "mount: ".
    EXPECT_EQ(err_.rfind("mount: ", 0), 0u) << err_;
  }
}

TEST_F(MountDecisions, NfsVersionsOfferedInTurnAreSaidWithV) {
  MountRun run(settings_);
  FakeKernel kernel(run);
  kernel.answers = {EPROTONOSUPPORT, 0};
  captured([&] {
    return mount_request(run, MountRequest{"127.0.0.1:/e", node_, std::string("nfs"),
                                           std::nullopt, std::nullopt, 0, 0});
  });
  // Position 0 means the notice is the first thing printed, ahead of the record of the mount that
  // followed.
  EXPECT_EQ(out_.find("mount: NFS version 4.2 is not offered by 127.0.0.1, trying 4.1\n"), 0u)
      << out_;
}

TEST_F(MountDecisions, NfsIpv6SpecsGoAsWrittenWithTheKernelsAddress) {
  struct Row {
    const char* spec;
    const char* options;
    std::string data;
  };
  // The kernel is given the number of the interface, not its name. The number is looked up here:
  // where lo is 1, "fe80::1%lo" goes as "fe80::1%1".
  const std::string lo = std::to_string(if_nametoindex("lo"));
  // An IPv6 address turns tcp into tcp6 and udp into udp6. The brackets stay in the spec but not
  // in addr=, and of these rows only the version 4 one carries a clientaddr.
  const Row rows[] = {
      {"[::1]:/export", "nconnect=2,vers=4.2", "nconnect=2,vers=4.2,proto=tcp6,addr=::1,clientaddr=::1"},
      {"[::1]:/export", "proto=tcp6,vers=3", "vers=3,proto=tcp6,addr=::1"},
      {"[fe80::1%lo]:/e", "vers=3,udp", "vers=3,proto=udp6,addr=fe80::1%" + lo},
  };
  // A new run and kernel for each row, so that the count of one call and the index 0 below hold
  // for that row alone.
  for (const Row& row : rows) {
    MountRun run(settings_);
    FakeKernel kernel(run);
    MountOutcome outcome = captured([&] {
      return mount_request(run, MountRequest{row.spec, node_, std::string("nfs"), std::nullopt,
                                             std::string(row.options), 0, 0});
    });
    EXPECT_EQ(outcome.kind, MountOutcome::Kind::mounted) << err_;
    ASSERT_EQ(kernel.calls.size(), 1u);
    EXPECT_EQ(kernel.calls[0], (Call{row.spec, "nfs", 0, row.data}));
    // The record, too, begins with the spec as the user wrote it, brackets and interface name
    // included.
    EXPECT_EQ(out_.rfind(std::string(row.spec) + " on ", 0), 0u) << out_;
  }
}

TEST_F(MountDecisions, NfsSpecRefusalsStopBeforeTheKernel) {
  struct Row {
    const char* spec;
    const char* message;
  };
  // In order: no closing bracket, no colon after the bracket, a name where an address belongs, a
  // space in the interface name, and a host that cannot be found. The .invalid domain is reserved
  // and never resolves.
  const Row rows[] = {
      {"[::1/export", "mount: directory to mount not in host:dir format\n"},
      {"[::1]/export", "mount: directory to mount not in host:dir format\n"},
      {"[server]:/export", "mount: bad IPv6 address in [server]:/export\n"},
      {"[fe80::1%a b]:/e", "mount: bad IPv6 address in [fe80::1%a b]:/e\n"},
      {"no-such-host.invalid:/e", "mount: can't get address for no-such-host.invalid\n"},
  };
  for (const Row& row : rows) {
    MountRun run(settings_);
    FakeKernel kernel(run);
    MountOutcome outcome = captured([&] {
      return mount_request(run, MountRequest{row.spec, node_, std::string("nfs"), std::nullopt,
                                             std::nullopt, 0, 0});
    });
    EXPECT_EQ(outcome.kind, MountOutcome::Kind::failed);
    // These specs are settled before any call, so the user gets a precise message and not a
    // general refusal from the kernel.
    EXPECT_TRUE(kernel.calls.empty());
    EXPECT_EQ(err_, row.message);
  }
}

TEST_F(MountDecisions, NfsRemountPassesTheOptionsWithoutTheCommandsOwn) {
  settings_.nomtab = true;
  MountRun run(settings_);
  FakeKernel kernel(run);
  captured([&] {
    return mount_request(run, MountRequest{"[::1]:/e", node_, std::string("nfs"), std::nullopt,
                                           std::string("remount,bg,retry=2,soft,vers=4.2,addr=::1"),
                                           0, 0});
  });
  ASSERT_EQ(kernel.calls.size(), 1u);
  // remount turns into a flag, and bg and retry=2 are for the command itself, so all three drop
  // out. The rest keeps its order, and no proto= is added as it would be for a new mount.
  EXPECT_EQ(kernel.calls[0].data, "soft,vers=4.2,addr=::1");
  // Masked, so that the check is about MS_REMOUNT alone and other bits may be set.
  EXPECT_EQ(kernel.calls[0].flags & MS_REMOUNT, MS_REMOUNT);
}

// uname(2) of a kernel before 2.6.23, which reads the binary records only.
int old_kernel_uname(struct utsname* name) {
  // The real call fills in the other fields; only the release, on which the choice of format
  // depends, is replaced.
  int status = ::uname(name);
  std::snprintf(name->release, sizeof name->release, "2.6.22");
  return status;
}

TEST_F(MountDecisions, NfsOnAKernelBefore2623TakesTheBinaryRecord) {
  MountRun run(settings_);
  // Must be in place before the request, which picks text or binary options by the kernel's
  // release.
  run.uname = old_kernel_uname;
  FakeKernel kernel(run);
  MountOutcome outcome = captured([&] {
    return mount_request(run, MountRequest{"127.0.0.1:/export", node_, std::string("nfs4"),
                                           std::nullopt, std::string("soft"), 0, 0});
  });
  EXPECT_EQ(outcome.kind, MountOutcome::Kind::mounted) << err_;
  // Exactly one call, with a binary record. It is an ASSERT because the next line reads calls[0].
  ASSERT_EQ(kernel.binary, std::vector<bool>{true});
  EXPECT_EQ(kernel.calls[0].type, "nfs4");
  // The record is still made of option words, even though the kernel was given a binary structure.
  EXPECT_NE(out_.find(record("127.0.0.1:/export", "nfs4", "rw,soft,addr=127.0.0.1")),
            std::string::npos)
      << out_;
  // And there "vers=4.2" is refused with the command's own words.
  MountRun old(settings_);
  // The replaced uname belongs to one MountRun, so the second run needs it as well.
  old.uname = old_kernel_uname;
  FakeKernel refused(old);
  outcome = captured([&] {
    return mount_request(old, MountRequest{"127.0.0.1:/export", node_, std::string("nfs"),
                                           std::nullopt, std::string("vers=4"), 0, 0});
  });
  EXPECT_EQ(outcome.kind, MountOutcome::Kind::failed);
  // With type nfs, "vers=4" is turned down by the command itself, so the kernel is never asked.
  EXPECT_TRUE(refused.calls.empty());
  EXPECT_EQ(err_, "mount: NFSv4 not supported!\n");
}

// -s tells the kernel to pass over the options it does not know.
TEST_F(MountDecisions, NfsLenientIsTheKernelsSloppy) {
  settings_.lenient = true;
  MountRun run(settings_);
  FakeKernel kernel(run);
  captured([&] {
    return mount_request(run, MountRequest{"127.0.0.1:/e", node_, std::string("nfs"),
                                           std::nullopt, std::string("vers=3,nosuch"), 0, 0});
  });
  ASSERT_EQ(kernel.calls.size(), 1u);
  // "sloppy" is put in front and the unknown word is kept, as it is now up to the kernel to pass
  // over it. vers=3 follows the word it came before in the request.
  EXPECT_EQ(kernel.calls[0].data, "sloppy,nosuch,vers=3,proto=tcp,addr=127.0.0.1");
}

// A bg mount whose server did not answer goes on in the background, after
// the foreground has said why; other refusals, fg and retry=0 end it.
TEST_F(MountDecisions, NfsBgGoesToTheBackgroundOnlyWhenTheServerDidNotAnswer) {
  struct Row {
    const char* options;
    int answer;
    MountOutcome::Kind kind;
  };
  // Three errors that mean no answer from the server lead to the background. retry=0 leaves no
  // time for further tries, without bg the foreground is the default, and in "bg,fg" the later
  // word wins.
  const Row rows[] = {
      {"bg,vers=4.2", ETIMEDOUT, MountOutcome::Kind::retry_in_background},
      {"bg,vers=4.2", ECONNREFUSED, MountOutcome::Kind::retry_in_background},
      {"bg,vers=4.2", EHOSTUNREACH, MountOutcome::Kind::retry_in_background},
      {"bg,vers=4.2,retry=0", ETIMEDOUT, MountOutcome::Kind::failed},
      {"vers=4.2", ETIMEDOUT, MountOutcome::Kind::failed},
      {"bg,fg,vers=4.2", ETIMEDOUT, MountOutcome::Kind::failed},
  };
  for (const Row& row : rows) {
    MountRun run(settings_);
    FakeKernel kernel(run);
    kernel.answers = {row.answer};
    AttemptRequest request;
    request.spec = "127.0.0.1:/e";
    request.node = node_;
    request.type = "nfs";
    request.options = row.options;
    // The attempt only returns the decision to go on in the background, so the test can check it
    // without a second process.
    MountOutcome outcome = captured([&] { return mount_attempt(run, request, false); });
    EXPECT_EQ(outcome.kind, row.kind) << row.options << " " << row.answer;
    // The attempt itself does not try again; repeating is left to whoever acts on the outcome.
    EXPECT_EQ(kernel.calls.size(), 1u);
    // The foreground says why, once.
    EXPECT_EQ(err_.rfind("mount: ", 0), 0u) << err_;
  }
}

}  // namespace
}  // namespace tarnwick
