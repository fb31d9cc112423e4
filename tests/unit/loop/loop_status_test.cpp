// SPDX-License-Identifier: MIT
#include "loop/loop_status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarnwick {
namespace {

// The path is 70 characters long and the field holds 64, so 63 are kept and index 63 gets the NUL.
// Filling the field with 'x' first makes a missing terminator visible.
TEST(CopyBounded, KeepsFirstNMinusOneBytesAndEndsWithNul) {
  char field[64];
  std::memset(field, 'x', sizeof field);
  std::string path = "/" + std::string(69, 'p');
  copy_bounded(field, path, sizeof field);
  EXPECT_EQ(std::string(field), path.substr(0, 63));
  EXPECT_EQ(field[63], '\0');
}

// The whole rest is cleared, not just the byte after the text, so no old contents remain in a
// fixed-size field.
TEST(CopyBounded, FillsTheRestWithNul) {
  char field[8];
  std::memset(field, 'x', sizeof field);
  copy_bounded(field, "ab", sizeof field);
  EXPECT_EQ(std::memcmp(field, "ab\0\0\0\0\0\0", 8), 0);
}

TEST(CopyBounded, StopsAtANulInTheSource) {
  char field[8];
  std::memset(field, 'x', sizeof field);
  // The length is given because a view made from the literal alone would already end at the NUL
  // and test nothing.
  copy_bounded(field, std::string_view("ab\0cd", 5), sizeof field);
  EXPECT_EQ(std::memcmp(field, "ab\0\0\0\0\0\0", 8), 0);
}

// The size argument sets the limit, not the array: with size 1 there is no room for text, and the
// untouched 'y' shows that nothing is written beyond it.
TEST(CopyBounded, SizeOneStoresOnlyTheNul) {
  char field[2] = {'x', 'y'};
  copy_bounded(field, "abc", 1);
  EXPECT_EQ(field[0], '\0');
  EXPECT_EQ(field[1], 'y');
}

// A record that fits the old format, with distinct values so that a mixed-up copy shows. The
// encryption type stays 0; tests change single fields from here.
LoopStatus64 sample_status() {
  LoopStatus64 status;
  std::memset(&status, 0, sizeof status);
  status.lo_number = 3;
  status.lo_device = 0x0701;
  status.lo_inode = 12345;
  status.lo_rdevice = 0x0802;
  status.lo_offset = 1024;
  status.lo_encrypt_key_size = 16;
  status.lo_flags = 4;
  status.lo_init[0] = 7;
  status.lo_init[1] = 9;
  copy_bounded(status.lo_file_name, "/images/disk.img", sizeof status.lo_file_name);
  copy_bounded(status.lo_crypt_name, "twofish", sizeof status.lo_crypt_name);
  copy_bounded(status.lo_encrypt_key, "secret", sizeof status.lo_encrypt_key);
  return status;
}

TEST(LoopInfoFrom64, CopiesEveryFieldAndTheFileName) {
  LoopStatus64 status = sample_status();
  LoopStatusOld old;
  // Starting from all ones exposes a field that the conversion forgets, including the reserved
  // bytes, which must end up zero.
  std::memset(&old, 0xff, sizeof old);
  ASSERT_TRUE(loop_info_from_64(status, old).ok());
  EXPECT_EQ(old.lo_number, 3);
  EXPECT_EQ(old.lo_device, 0x0701u);
  EXPECT_EQ(old.lo_inode, 12345u);
  EXPECT_EQ(old.lo_rdevice, 0x0802u);
  EXPECT_EQ(old.lo_offset, 1024);
  EXPECT_EQ(old.lo_encrypt_type, 0);
  EXPECT_EQ(old.lo_encrypt_key_size, 16);
  EXPECT_EQ(old.lo_flags, 4);
  EXPECT_EQ(old.lo_init[0], 7u);
  EXPECT_EQ(old.lo_init[1], 9u);
  EXPECT_STREQ(old.lo_name, "/images/disk.img");
  EXPECT_EQ(std::memcmp(old.lo_encrypt_key, status.lo_encrypt_key, sizeof old.lo_encrypt_key), 0);
  EXPECT_EQ(old.reserved[0], 0);
}

// The old record has one name field for two names. Type 18 puts the cipher there; the sample's
// type 0 puts the file name there.
TEST(LoopInfoFrom64, CryptoApiRecordCarriesTheCipherName) {
  LoopStatus64 status = sample_status();
  status.lo_encrypt_type = LOOP_CRYPT_CRYPTOAPI;
  LoopStatusOld old;
  ASSERT_TRUE(loop_info_from_64(status, old).ok());
  EXPECT_STREQ(old.lo_name, "twofish");
  EXPECT_EQ(old.lo_encrypt_type, 18);
}

struct OffsetCase {
  std::uint64_t offset;
  bool fits;
};

class LoopInfoOffset : public testing::TestWithParam<OffsetCase> {};

// The offset fits if the stored signed 32-bit value, widened again, equals the original.
// 0x80000000 comes back as 0xffffffff80000000 and 0x100000000 as 0, so both are refused.
TEST_P(LoopInfoOffset, OffsetMustReadBackWithItsSign) {
  LoopStatus64 status = sample_status();
  status.lo_offset = GetParam().offset;
  LoopStatusOld old;
  EXPECT_EQ(loop_info_from_64(status, old).ok(), GetParam().fits);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, LoopInfoOffset,
    testing::Values(OffsetCase{0, true}, OffsetCase{0x7fffffff, true},
                    OffsetCase{0x80000000, false}, OffsetCase{0x100000000, false},
                    // A negative 32-bit offset widened with its sign reads back.
                    OffsetCase{static_cast<std::uint64_t>(std::int64_t{-1}), true}));

TEST(LoopInfoFrom64, DeviceNumberWiderThanTheOldFieldOverflows) {
  LoopStatus64 status = sample_status();
  LoopStatusOld old;
  // The width of the old device field depends on the platform, so the test works out the first bit
  // that does not fit. For 16 bits that is 1 << 16, which would be stored as 0.
  constexpr std::size_t device_bits = 8 * sizeof old.lo_device;
  if constexpr (device_bits >= 64) {
    status.lo_device = ~std::uint64_t{0};
    EXPECT_TRUE(loop_info_from_64(status, old).ok());
  } else {
    // The remainder keeps the shift valid where the field has 64 bits: outside a template, the
    // branch not taken is still compiled.
    status.lo_device = std::uint64_t{1} << (device_bits % 64);
    EXPECT_FALSE(loop_info_from_64(status, old).ok());
  }
  if (sizeof old.lo_inode < sizeof status.lo_inode) {
    // Starts afresh because the device number set above is already too wide and would make the
    // conversion fail by itself.
    status = sample_status();
    status.lo_inode = std::uint64_t{1} << 32;
    EXPECT_FALSE(loop_info_from_64(status, old).ok());
  }
}

TEST(ScrubLoopStatus, ClearsTheKey) {
  LoopStatus64 status = sample_status();
  scrub_loop_status(status);
  for (unsigned char byte : status.lo_encrypt_key) EXPECT_EQ(byte, 0);
  // The whole record is wiped, not only the key, so nothing in it may be needed after this call.
  EXPECT_EQ(status.lo_offset, 0u);
}

}  // namespace
}  // namespace tarnwick
