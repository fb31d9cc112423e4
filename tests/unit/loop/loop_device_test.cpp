// SPDX-License-Identifier: MIT
#include "loop/loop_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loop/loop_ioctl.h"
#include "loop/loop_status.h"
#include "support/handles.h"

namespace tarnwick {
namespace {

// A loop driver played in memory: which calls came, with what, and the
// error each call is to fail with (0: succeeds).
struct FakeDriver {
  // Filled in order of arrival, refused calls included. Tests compare the whole vector, so an
  // extra, missing or reordered ioctl fails them.
  std::vector<unsigned long> calls;
  // LOOP_CONFIGURE is unknown by default, as before Linux 5.8.
  int configure_errno = ENOTTY;
  // Each of these error fields is read when its request arrives, so a test must set it before it
  // calls the code under test.
  int set_fd_errno = 0;
  int set_status64_errno = 0;
  int set_status_errno = 0;
  int clear_errno = 0;
  // A driver without transforms: takes the encryption type and drops it.
  bool drops_encryption = false;
  // Stays -1 until a file is bound, then holds only the O_ACCMODE bits, so it compares directly
  // with O_RDONLY or O_RDWR.
  int bound_fd_access_mode = -1;
  // The records below keep what the caller last passed in, even when the call is set to fail.
  LoopStatus64 status64{};
  LoopStatusOld status_old{};
  loop_config config{};
};

// The ioctl replacement is a plain function with no context argument, so it finds the state of the
// running test here. SetUp points it at the fixture's driver and TearDown clears it; fake_ioctl
// must not be called outside that span.
FakeDriver* driver = nullptr;

constexpr LoopResult::Kind BOUND = LoopResult::Kind::done;
constexpr LoopResult::Kind FAILED = LoopResult::Kind::failed;

// Follows the ioctl convention: 0 on success, -1 with errno set on failure. The device descriptor
// is ignored, and a request the switch does not know is recorded and succeeds.
int fake_ioctl(int, unsigned long request, void* argument) {
  driver->calls.push_back(request);
  int failure = 0;
  switch (request) {
    case LOOP_CONFIGURE:
      // Copied before the outcome is decided, so the record of a refused call can be inspected
      // too. The caller's record need not outlive the call, so keeping the pointer would not do.
      std::memcpy(&driver->config, argument, sizeof driver->config);
      failure = driver->configure_errno;
      // The access mode is asked for now because the caller may close the descriptor before the
      // test looks. A refused call binds nothing and leaves the mode alone.
      if (failure == 0)
        driver->bound_fd_access_mode = fcntl(static_cast<int>(driver->config.fd), F_GETFL) & O_ACCMODE;
      break;
    case LOOP_SET_FD:
      failure = driver->set_fd_errno;
      // LOOP_SET_FD carries the descriptor itself in the pointer argument, not the address of one,
      // hence the cast through an integer.
      driver->bound_fd_access_mode =
          fcntl(static_cast<int>(reinterpret_cast<std::intptr_t>(argument)), F_GETFL) & O_ACCMODE;
      break;
    case LOOP_SET_STATUS64:
      std::memcpy(&driver->status64, argument, sizeof driver->status64);
      failure = driver->set_status64_errno;
      break;
    case LOOP_SET_STATUS:
      std::memcpy(&driver->status_old, argument, sizeof driver->status_old);
      failure = driver->set_status_errno;
      break;
    case LOOP_GET_STATUS64: {
      auto* back = static_cast<LoopStatus64*>(argument);
      std::memcpy(back, &driver->status64, sizeof *back);
      // Only the copy handed back loses the type. The stored record keeps it, so a test can still
      // see what was asked for.
      if (driver->drops_encryption) back->lo_encrypt_type = 0;
      break;
    }
    case LOOP_GET_STATUS: {
      auto* back = static_cast<LoopStatusOld*>(argument);
      std::memcpy(back, &driver->status_old, sizeof *back);
      if (driver->drops_encryption) back->lo_encrypt_type = 0;
      break;
    }
    case LOOP_CLR_FD:
      failure = driver->clear_errno;
      break;
  }
  // errno is set last, so the fcntl calls above cannot overwrite the chosen error.
  if (failure == 0) return 0;
  errno = failure;
  return -1;
}

// Gives each test a fresh directory in which plain files stand for the device and the image.
// Opening them is real, but every ioctl goes to the fake driver, so neither root nor a loop device
// is needed.
class SetLoop : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/set_loop_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    device_ = dir_ + "/loop9";
    file_ = dir_ + "/image";
    // Writing nothing still creates the file; the device only has to exist and open.
    std::ofstream(device_) << "";
    // Four bytes are too few for a size limit of even one sector, so the tests that expect a limit
    // to be accepted enlarge the file first.
    std::ofstream(file_) << "data";
    driver = &driver_;
  }
  void TearDown() override {
    driver = nullptr;
    std::system(("rm -rf " + dir_).c_str());
  }

  // set_loop with its standard error captured; `read_only` in asks for a
  // read-only binding, and out tells whether the binding is read-only.
  LoopResult::Kind bind(std::int64_t offset, const std::optional<std::string>& encryption,
                        int pass_fd, int& read_only) {
    // The capture encloses set_loop alone, so stderr_ holds just its messages. GoogleTest allows
    // one capture of a stream at a time, so a test must not have its own stderr capture open when
    // it calls bind.
    testing::internal::CaptureStderr();
    LoopBindOptions options{offset, encryption, pass_fd, verbose_};
    options.size_limit = size_limit_;
    options.autoclear = autoclear_;
    LoopResult result = set_loop(fake_ioctl, device_, file_, options, read_only != 0, bound_);
    stderr_ = testing::internal::GetCapturedStderr();
    // After a failure the caller's value stays as it was; it describes a binding only when the
    // result is ok.
    if (result.ok()) read_only = result.read_only ? 1 : 0;
    return result.kind;
  }

  // These three are inputs that bind copies into the options; a test sets them before the call. A
  // size limit of 0 asks for none.
  int verbose_ = 0;
  std::uint64_t size_limit_ = 0;
  bool autoclear_ = false;
  UniqueFd bound_;  // the device as set_loop hands it back

  // Tests may point device_ or file_ at another path before calling bind, which reads them at that
  // moment.
  std::string dir_, device_, file_, stderr_;
  FakeDriver driver_;
};

TEST_F(SetLoop, BindsWithTheFileNameAndOffset) {
  int read_only = 0;
  // This verbosity brings the success line on standard output, which is captured here because bind
  // captures only standard error.
  verbose_ = 2;
  testing::internal::CaptureStdout();
  ASSERT_EQ(bind(1024, std::nullopt, -1, read_only), BOUND);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "set_loop(" + device_ + "," + file_ + ",1024): success\n");
  // The fake refuses LOOP_CONFIGURE with ENOTTY by default, so a plain binding shows the attempt
  // first and then the two older calls.
  EXPECT_EQ(driver_.calls,
            (std::vector<unsigned long>{LOOP_CONFIGURE, LOOP_SET_FD, LOOP_SET_STATUS64}));
  EXPECT_EQ(driver_.bound_fd_access_mode, O_RDWR);
  EXPECT_EQ(read_only, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(driver_.status64.lo_file_name), file_.c_str());
  EXPECT_EQ(driver_.status64.lo_offset, 1024u);
  EXPECT_EQ(driver_.status64.lo_encrypt_type, 0u);
  EXPECT_EQ(driver_.status64.lo_encrypt_key_size, 0u);
  EXPECT_EQ(driver_.status64.lo_flags, 0u);
  EXPECT_EQ(stderr_, "");
}

// 5 << 32 is 21474836480, whose low 32 bits are all zero. Cutting it to 32 bits anywhere on the
// way would turn it into 0 and fail the comparison.
TEST_F(SetLoop, OffsetBeyond32BitsReachesTheKernelWhole) {
  int read_only = 0;
  ASSERT_EQ(bind(std::int64_t{5} << 32, std::nullopt, -1, read_only), BOUND);
  EXPECT_EQ(driver_.status64.lo_offset, std::uint64_t{5} << 32);
}

TEST_F(SetLoop, ReadOnlyRequestOpensBothReadOnly) {
  int read_only = 1;
  ASSERT_EQ(bind(0, std::nullopt, -1, read_only), BOUND);
  EXPECT_EQ(driver_.bound_fd_access_mode, O_RDONLY);
  EXPECT_EQ(read_only, 1);
}

// A refused LOOP_SET_STATUS64 is followed by LOOP_SET_STATUS with the same values in the older
// record. Since that succeeds, the first refusal must leave no message.
TEST_F(SetLoop, OldStatusCallServesAKernelWithoutTheNewOne) {
  driver_.set_status64_errno = EINVAL;
  int read_only = 0;
  ASSERT_EQ(bind(512, std::nullopt, -1, read_only), BOUND);
  EXPECT_EQ(driver_.calls, (std::vector<unsigned long>{LOOP_CONFIGURE, LOOP_SET_FD,
                                                       LOOP_SET_STATUS64, LOOP_SET_STATUS}));
  EXPECT_STREQ(driver_.status_old.lo_name, file_.c_str());
  EXPECT_EQ(driver_.status_old.lo_offset, 512);
  EXPECT_EQ(stderr_, "");
}

// LOOP_SET_FD has already attached the file when the status calls fail, so LOOP_CLR_FD must undo
// it or the device would stay bound. The message gives the later call and its EPERM, not the
// earlier EINVAL.
TEST_F(SetLoop, BothStatusCallsRefusedUnbinds) {
  driver_.set_status64_errno = EINVAL;
  driver_.set_status_errno = EPERM;
  int read_only = 0;
  EXPECT_EQ(bind(0, std::nullopt, -1, read_only), FAILED);
  EXPECT_EQ(driver_.calls, (std::vector<unsigned long>{LOOP_CONFIGURE, LOOP_SET_FD,
                                                       LOOP_SET_STATUS64, LOOP_SET_STATUS,
                                                       LOOP_CLR_FD}));
  EXPECT_EQ(stderr_, "ioctl: LOOP_SET_STATUS: Operation not permitted\n");
  EXPECT_FALSE(bound_.valid());
}

// 1 << 31 is 2147483648, one more than a signed 32-bit offset can hold. The conversion to the old
// record fails, so LOOP_SET_STATUS is never issued and the EBUSY of the first call is the error to
// report.
TEST_F(SetLoop, OffsetTheOldRecordCannotHoldReportsTheFirstError) {
  driver_.set_status64_errno = EBUSY;
  int read_only = 0;
  EXPECT_EQ(bind(std::int64_t{1} << 31, std::nullopt, -1, read_only), FAILED);
  EXPECT_EQ(driver_.calls, (std::vector<unsigned long>{LOOP_CONFIGURE, LOOP_SET_FD,
                                                       LOOP_SET_STATUS64, LOOP_CLR_FD}));
  EXPECT_EQ(stderr_, "ioctl: LOOP_SET_STATUS64: Device or resource busy\n");
}

// Nothing was attached, so no LOOP_CLR_FD may follow: it would release a binding that this call
// did not make.
TEST_F(SetLoop, BoundDeviceRefusesTheFile) {
  driver_.set_fd_errno = EBUSY;
  int read_only = 0;
  EXPECT_EQ(bind(0, std::nullopt, -1, read_only), FAILED);
  EXPECT_EQ(driver_.calls, (std::vector<unsigned long>{LOOP_CONFIGURE, LOOP_SET_FD}));
  EXPECT_EQ(stderr_, "ioctl: LOOP_SET_FD: Device or resource busy\n");
}

// The cipher name lacks a size such as the 128 in "aes-128". This has to be found before the first
// ioctl, so that there is nothing to undo.
TEST_F(SetLoop, UnusableEncryptionBindsNothing) {
  int read_only = 0;
  EXPECT_EQ(bind(0, std::string("aes"), -1, read_only), FAILED);
  EXPECT_TRUE(driver_.calls.empty());
  EXPECT_EQ(stderr_, "You must specify a key size (in bits) for use with CryptoAPI encryption.\n");
}

TEST_F(SetLoop, KeyFromTheDescriptorReachesTheKernel) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "hunter2\n", 8), 8);
  // With the write end closed, the reader meets end of file after the eight bytes instead of
  // waiting for more.
  close(ends[1]);
  UniqueFd pass(ends[0]);
  int read_only = 0;
  ASSERT_EQ(bind(0, std::string("aes-128"), pass.get(), read_only), BOUND);
  // An encrypted binding skips LOOP_CONFIGURE and ends by reading the status back, to see whether
  // the driver kept the encryption type.
  EXPECT_EQ(driver_.calls,
            (std::vector<unsigned long>{LOOP_SET_FD, LOOP_SET_STATUS64, LOOP_GET_STATUS64}));
  EXPECT_EQ(driver_.status64.lo_encrypt_type, 18u);
  // The name gives the size in bits and the record holds bytes: 128 / 8 = 16.
  EXPECT_EQ(driver_.status64.lo_encrypt_key_size, 16u);
  EXPECT_STREQ(reinterpret_cast<const char*>(driver_.status64.lo_crypt_name), "aes");
  // The newline counts as part of the key. Seven letters, the newline and two zero bytes make the
  // ten compared, which also shows that the rest of the field is filled with zeros.
  EXPECT_EQ(std::memcmp(driver_.status64.lo_encrypt_key, "hunter2\n\0\0", 10), 0);
}

// The key is read before anything is attached, so a failure there must leave no ioctl on record.
TEST_F(SetLoop, UnreadableKeyBindsNothing) {
  int read_only = 0;
  int closed_fd = open("/dev/null", O_RDONLY);
  close(closed_fd);
  EXPECT_EQ(bind(0, std::string("aes-128"), closed_fd, read_only), FAILED);
  EXPECT_TRUE(driver_.calls.empty());
}

TEST_F(SetLoop, MissingFileIsReportedByItsPath) {
  file_ = dir_ + "/absent";
  int read_only = 0;
  EXPECT_EQ(bind(0, std::nullopt, -1, read_only), FAILED);
  EXPECT_EQ(stderr_, file_ + ": No such file or directory\n");
  EXPECT_TRUE(driver_.calls.empty());
}

TEST_F(SetLoop, MissingDeviceIsReportedByItsPath) {
  device_ = dir_ + "/loop99";
  int read_only = 0;
  EXPECT_EQ(bind(0, std::nullopt, -1, read_only), FAILED);
  EXPECT_EQ(stderr_, device_ + ": No such file or directory\n");
}

// Returns the read end of a pipe already holding the data and closed for writing, so a reader gets
// the data and then end of file. The data must fit the pipe's buffer, since nobody reads while it
// is written. The caller keeps the result alive until bind returns. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
UniqueFd pipe_holding(const std::string& data) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  EXPECT_EQ(write(ends[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(ends[1]);
  return UniqueFd(ends[0]);
}

// The type is sent as 7 but reads back as 0. Without the LOOP_CLR_FD that follows, the device
// would stay bound and pass data through unencrypted.
TEST_F(SetLoop, EncryptionTheKernelDropsIsAFailureNotAClearBinding) {
  driver_.drops_encryption = true;
  UniqueFd pass = pipe_holding("key");
  int read_only = 0;
  EXPECT_EQ(bind(0, std::string("7"), pass.get(), read_only), FAILED);
  EXPECT_EQ(driver_.calls, (std::vector<unsigned long>{LOOP_SET_FD, LOOP_SET_STATUS64,
                                                       LOOP_GET_STATUS64, LOOP_CLR_FD}));
  EXPECT_EQ(stderr_, "The loop driver of this kernel ignores encryption type 7, exiting\n");
}

TEST_F(SetLoop, OldStatusCallIsCheckedForDroppedEncryptionToo) {
  driver_.drops_encryption = true;
  driver_.set_status64_errno = ENOTTY;
  UniqueFd pass = pipe_holding("key");
  int read_only = 0;
  EXPECT_EQ(bind(0, std::string("5"), pass.get(), read_only), FAILED);
  EXPECT_EQ(driver_.calls.back(), static_cast<unsigned long>(LOOP_CLR_FD));
  // The fake zeroes the type only in what it hands back, so the 5 seen here proves that the old
  // call did ask for encryption.
  EXPECT_EQ(driver_.status_old.lo_encrypt_type, 5);
  EXPECT_EQ(stderr_, "The loop driver of this kernel ignores encryption type 5, exiting\n");
}

// The fake keeps the 64-bit record even though it refuses it, so the read-back finds type 5.
// LOOP_GET_STATUS64 being the last call shows that no LOOP_CLR_FD came after the check.
TEST_F(SetLoop, EncryptionTheKernelKeepsThroughTheOldCallBinds) {
  driver_.set_status64_errno = EINVAL;
  UniqueFd pass = pipe_holding("key");
  int read_only = 0;
  EXPECT_EQ(bind(0, std::string("5"), pass.get(), read_only), BOUND);
  EXPECT_EQ(driver_.calls.back(), static_cast<unsigned long>(LOOP_GET_STATUS64));
  EXPECT_EQ(std::memcmp(driver_.status_old.lo_encrypt_key, "key\0", 4), 0);
}

// ---- one call where the kernel has it ---------------------------------------

TEST_F(SetLoop, ConfigureBindsInOneCallAndHandsTheDeviceBack) {
  driver_.configure_errno = 0;
  autoclear_ = true;
  // The limit must lie within the file: offset 1024 plus 4096 ends at byte 5120 of 8192.
  std::filesystem::resize_file(file_, 8192);
  size_limit_ = 4096;
  int read_only = 0;
  ASSERT_EQ(bind(1024, std::nullopt, -1, read_only), BOUND);
  EXPECT_EQ(driver_.calls, (std::vector<unsigned long>{LOOP_CONFIGURE}));
  EXPECT_EQ(driver_.bound_fd_access_mode, O_RDWR);
  EXPECT_EQ(driver_.config.info.lo_offset, 1024u);
  EXPECT_EQ(driver_.config.info.lo_sizelimit, 4096u);
  EXPECT_EQ(driver_.config.info.lo_flags, static_cast<std::uint32_t>(LO_FLAGS_AUTOCLEAR));
  EXPECT_STREQ(reinterpret_cast<const char*>(driver_.config.info.lo_file_name), file_.c_str());
  EXPECT_EQ(driver_.config.block_size, 0u);
  // The binding lasts while this descriptor (or a mount) holds the device.
  ASSERT_TRUE(bound_.valid());
  EXPECT_EQ(fcntl(bound_.get(), F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_EQ(stderr_, "");
}

TEST_F(SetLoop, ConfigureOfAReadOnlyBindingGetsTheReadOnlyFile) {
  driver_.configure_errno = 0;
  int read_only = 1;
  ASSERT_EQ(bind(0, std::nullopt, -1, read_only), BOUND);
  EXPECT_EQ(driver_.bound_fd_access_mode, O_RDONLY);
  EXPECT_EQ(read_only, 1);
}

// Joins the SetLoop fixture with a parameter, the errno that LOOP_CONFIGURE fails with.
class ConfigureUnknown : public SetLoop, public testing::WithParamInterface<int> {};

// Both errors count as the call being unknown and lead to the older calls; EBUSY, tested further
// down, does not.
INSTANTIATE_TEST_SUITE_P(Refusals, ConfigureUnknown, testing::Values(EINVAL, ENOTTY));

TEST_P(ConfigureUnknown, FallsBackToTheOldCallsWithTheSameValues) {
  driver_.configure_errno = GetParam();
  autoclear_ = true;
  std::filesystem::resize_file(file_, 8192);
  size_limit_ = 2048;
  int read_only = 0;
  ASSERT_EQ(bind(512, std::nullopt, -1, read_only), BOUND);
  EXPECT_EQ(driver_.calls,
            (std::vector<unsigned long>{LOOP_CONFIGURE, LOOP_SET_FD, LOOP_SET_STATUS64}));
  EXPECT_EQ(driver_.status64.lo_offset, 512u);
  EXPECT_EQ(driver_.status64.lo_sizelimit, 2048u);
  EXPECT_EQ(driver_.status64.lo_flags, static_cast<std::uint32_t>(LO_FLAGS_AUTOCLEAR));
  EXPECT_TRUE(bound_.valid());
  EXPECT_EQ(stderr_, "");
}

// The kernel knows the call but refuses this binding, so trying LOOP_SET_FD as well would be
// wrong; the error is reported at once.
TEST_F(SetLoop, ConfigureRefusedForAnotherReasonIsReported) {
  driver_.configure_errno = EBUSY;
  int read_only = 0;
  EXPECT_EQ(bind(0, std::nullopt, -1, read_only), FAILED);
  EXPECT_EQ(driver_.calls, (std::vector<unsigned long>{LOOP_CONFIGURE}));
  EXPECT_EQ(stderr_, "ioctl: LOOP_CONFIGURE: Device or resource busy\n");
  EXPECT_FALSE(bound_.valid());
}

// LOOP_CONFIGURE would succeed here, yet a binding with encryption does not try it. The autoclear
// flag then has to travel in the status record.
TEST_F(SetLoop, EncryptedBindingKeepsTheOldCallsAndFreesItselfToo) {
  driver_.configure_errno = 0;
  autoclear_ = true;
  UniqueFd pass = pipe_holding("key");
  int read_only = 0;
  ASSERT_EQ(bind(0, std::string("5"), pass.get(), read_only), BOUND);
  EXPECT_EQ(driver_.calls,
            (std::vector<unsigned long>{LOOP_SET_FD, LOOP_SET_STATUS64, LOOP_GET_STATUS64}));
  EXPECT_EQ(driver_.status64.lo_flags, static_cast<std::uint32_t>(LO_FLAGS_AUTOCLEAR));
}

// ---- the size limit ----------------------------------------------------------

struct SizeLimitCase {
  // Becomes the suffix of the test name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::int64_t offset;
  std::uint64_t size_limit;
  const char* message;  // null: binds; otherwise after "mount: <file>: "
};

class SizeLimitRule : public SetLoop, public testing::WithParamInterface<SizeLimitCase> {};

// The file is 8192 bytes. Offset 4096 plus 4096 ends exactly there and binds; 4608 plus 4096 is
// 8704 and fails. The limit 8704 is 17 sectors, so it passes the multiple-of-512 rule and reaches
// the end-of-file check. With offset 16384, an unsigned "file size minus offset" would wrap to a
// huge number and let the limit through; that row guards against it.
INSTANTIATE_TEST_SUITE_P(
    Table, SizeLimitRule,
    testing::Values(
        SizeLimitCase{"whole_file", 0, 8192, nullptr},
        SizeLimitCase{"rest_from_offset", 4096, 4096, nullptr},
        SizeLimitCase{"none_asked", 4096, 0, nullptr},
        SizeLimitCase{"not_whole_sectors", 0, 1000,
                      "size limit 1000 is not a multiple of 512 bytes"},
        SizeLimitCase{"past_the_end", 0, 8704,
                      "size limit 8704 from offset 0 goes beyond the end of the file (8192 bytes)"},
        SizeLimitCase{"past_the_end_from_offset", 4608, 4096,
                      "size limit 4096 from offset 4608 goes beyond the end of the file (8192 "
                      "bytes)"},
        SizeLimitCase{"offset_past_the_end", 16384, 512,
                      "size limit 512 from offset 16384 goes beyond the end of the file (8192 "
                      "bytes)"}),
    [](const testing::TestParamInfo<SizeLimitCase>& info) { return std::string(info.param.name); });

TEST_P(SizeLimitRule, BindsOnlyWhatTheFileHolds) {
  const SizeLimitCase& c = GetParam();
  driver_.configure_errno = 0;
  std::filesystem::resize_file(file_, 8192);
  size_limit_ = c.size_limit;
  int read_only = 0;
  LoopResult::Kind result = bind(c.offset, std::nullopt, -1, read_only);
  if (c.message == nullptr) {
    EXPECT_EQ(result, BOUND);
    EXPECT_EQ(driver_.config.info.lo_sizelimit, c.size_limit);
    EXPECT_EQ(stderr_, "");
  } else {
    EXPECT_EQ(result, FAILED);
    // Both rules are checked before the driver is asked for anything.
    EXPECT_TRUE(driver_.calls.empty());
    EXPECT_EQ(stderr_, "mount: " + file_ + ": " + c.message + "\n");
  }
}

// EINVAL normally leads on to LOOP_SET_STATUS, but the old record has no field for a limit, and
// going on would expose the whole file. The binding is undone instead and the first error
// reported.
TEST_F(SetLoop, OldRecordCannotCarryASizeLimit) {
  driver_.set_status64_errno = EINVAL;
  std::filesystem::resize_file(file_, 8192);
  size_limit_ = 4096;
  int read_only = 0;
  EXPECT_EQ(bind(0, std::nullopt, -1, read_only), FAILED);
  EXPECT_EQ(driver_.calls, (std::vector<unsigned long>{LOOP_CONFIGURE, LOOP_SET_FD,
                                                       LOOP_SET_STATUS64, LOOP_CLR_FD}));
  EXPECT_EQ(stderr_, "ioctl: LOOP_SET_STATUS64: Invalid argument\n");
}

// Borrows the directory and the fake driver; these tests never bind, they set only what
// LOOP_CLR_FD answers.
class DelLoop : public SetLoop {};

TEST_F(DelLoop, ReleasesTheBinding) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(del_loop(fake_ioctl, device_, 2).kind, LoopResult::Kind::done);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "del_loop(" + device_ + "): success\n");
  EXPECT_EQ(driver_.calls, (std::vector<unsigned long>{LOOP_CLR_FD}));
}

// ENXIO is a failure for del_loop, while release_loop_device below treats the same answer as
// already free.
TEST_F(DelLoop, UnboundDeviceReportsTheKernelError) {
  driver_.clear_errno = ENXIO;
  testing::internal::CaptureStderr();
  EXPECT_EQ(del_loop(fake_ioctl, device_, 0).kind, FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ioctl: LOOP_CLR_FD: No such device or address\n");
}

TEST_F(DelLoop, UnopenableDevice) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(del_loop(fake_ioctl, dir_ + "/none", 0).kind, FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "loop: can't delete device " + dir_ + "/none: No such file or directory\n");
  EXPECT_TRUE(driver_.calls.empty());
}

// The release an unmount asks for: a device the kernel already freed (a
// binding with LO_FLAGS_AUTOCLEAR goes with its last mount) is no failure.
TEST_F(DelLoop, ReleaseOfAFreeDeviceIsDoneAndSilent) {
  driver_.clear_errno = ENXIO;
  testing::internal::CaptureStderr();
  EXPECT_EQ(release_loop_device(fake_ioctl, device_), LoopRelease::already_free);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(driver_.calls, (std::vector<unsigned long>{LOOP_CLR_FD}));
}

// The fake still answers EBUSY in the second half, so the different message shows that the open
// failed before any ioctl.
TEST_F(DelLoop, ReleaseSaysWhyItFailed) {
  driver_.clear_errno = EBUSY;
  testing::internal::CaptureStderr();
  EXPECT_EQ(release_loop_device(fake_ioctl, device_), LoopRelease::failed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ioctl: LOOP_CLR_FD: Device or resource busy\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(release_loop_device(fake_ioctl, dir_ + "/none"), LoopRelease::failed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "loop: can't delete device " + dir_ + "/none: No such file or directory\n");
}

TEST_F(DelLoop, ReleaseOfABoundDevice) {
  EXPECT_EQ(release_loop_device(fake_ioctl, device_), LoopRelease::released);
  EXPECT_EQ(driver_.calls, (std::vector<unsigned long>{LOOP_CLR_FD}));
}

TEST(IsLoopDevice, OnlyALoopBlockDeviceItself) {
  // Neither a file nor a directory nor a character device is one.
  EXPECT_FALSE(is_loop_device("/dev/null"));
  EXPECT_FALSE(is_loop_device("/"));
  // A path that looks like a loop device but does not exist gets a plain no: the name alone does
  // not decide.
  EXPECT_FALSE(is_loop_device("/nonexistent/loop0"));
}

}  // namespace
}  // namespace tarnwick
