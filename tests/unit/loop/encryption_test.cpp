// SPDX-License-Identifier: MIT
#include "loop/encryption.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tarnwick {
namespace {

// Tests how an encryption option becomes a loop device's type, key size and cipher name, and how
// that cipher is then checked against what the kernel offers. The checks read either a list in the
// form of /proc/crypto, with a LoopStatus64, or a directory with one file per cipher, with a
// LoopStatusOld; both are built in a temporary directory for each test. Messages on standard error
// are compared word for word. Status structures start zeroed, so a field left alone compares as 0
// or as an empty name.
LoopStatus64 empty_status() {
  LoopStatus64 status;
  std::memset(&status, 0, sizeof status);
  return status;
}

// The expected fields count for failures too: a refused cipher option leaves type 18 behind, with
// key size 0 and no name.
struct EncryptionCase {
  std::optional<std::string> value;
  int result;  // 0: done; -1: failed
  std::uint32_t type;
  std::uint32_t key_size;
  std::string cipher;
  std::string message;
};

class ParseEncryption : public testing::TestWithParam<EncryptionCase> {};

TEST_P(ParseEncryption, SetsTypeKeySizeAndCipher) {
  const EncryptionCase& c = GetParam();
  LoopStatus64 status = empty_status();
  // Capturing covers just the call, so the text compared below is what the parser itself printed,
  // and an empty message means it must stay silent.
  testing::internal::CaptureStderr();
  LoopResult result = parse_encryption(c.value, status);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.kind, c.result == 0 ? LoopResult::Kind::done : LoopResult::Kind::failed);
  EXPECT_EQ(status.lo_encrypt_type, c.type);
  EXPECT_EQ(status.lo_encrypt_key_size, c.key_size);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(status.lo_crypt_name)), c.cipher);
  EXPECT_EQ(printed, c.message);
}

const std::string NO_KEY_SIZE =
    "You must specify a key size (in bits) for use with CryptoAPI encryption.\n";

// Digits alone are a type number, read as decimal ("007" is 7) and held at UINT32_MAX when too
// large. Anything else is a cipher name with a key size in bits after the last dash:
// "serpent-cbc-128" gives "serpent-cbc" and 128 / 8 = 16 bytes, while 7 bits round down to 0. The
// size must be plain digits, so "0x100" and "256x" are refused.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseEncryption,
    testing::Values(EncryptionCase{std::nullopt, 0, 0, 0, "", ""},
                    EncryptionCase{"", 0, 0, 0, "", ""},
                    EncryptionCase{"0", 0, 0, 0, "", ""},
                    EncryptionCase{"1", 0, 1, 0, "", ""},
                    EncryptionCase{"007", 0, 7, 0, "", ""},
                    EncryptionCase{"99999999999", 0, UINT32_MAX, 0, "", ""},
                    EncryptionCase{"aes-256", 0, 18, 32, "aes", ""},
                    EncryptionCase{"serpent-cbc-128", 0, 18, 16, "serpent-cbc", ""},
                    EncryptionCase{"twofish-7", 0, 18, 0, "twofish", ""},
                    EncryptionCase{"aes-0x100", -1, 18, 0, "", NO_KEY_SIZE},
                    EncryptionCase{"aes", -1, 18, 0, "", NO_KEY_SIZE},
                    EncryptionCase{"aes-", -1, 18, 0, "", NO_KEY_SIZE},
                    EncryptionCase{"aes-256x", -1, 18, 0, "", NO_KEY_SIZE}));

// The 80-character name loses 17 characters, which leaves the last byte of the 64-byte field for
// the terminator. An overlong name is shortened, not refused.
TEST(ParseEncryption, LongCipherNameIsCutAt63Bytes) {
  LoopStatus64 status = empty_status();
  std::string name(80, 'c');
  ASSERT_TRUE(parse_encryption(name + "-128", status).ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(status.lo_crypt_name)), name.substr(0, 63));
}

TEST(IsAllDigits, Cases) {
  // An empty text has no character that breaks the rule, so it passes; callers that need at least
  // one digit must check for that themselves.
  EXPECT_TRUE(is_all_digits(""));
  EXPECT_TRUE(is_all_digits("0123456789"));
  EXPECT_FALSE(is_all_digits("12a"));
  EXPECT_FALSE(is_all_digits("-1"));
  EXPECT_FALSE(is_all_digits(" 1"));
}

// Gives each test its own directory, so files written by one case can't satisfy another.
class CipherFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/loop_cipher_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // The stream is a temporary that is closed at the end of its statement, so the text is in the
  // file before the path is returned. Writing the same name again replaces the content.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

// Builds the state of an already parsed cipher option. The key size is in bytes here, not in bits
// as in the option text.
LoopStatus64 cipher_status(const char* name, std::uint32_t key_size) {
  LoopStatus64 status = empty_status();
  status.lo_encrypt_type = LOOP_CRYPT_CRYPTOAPI;
  status.lo_encrypt_key_size = key_size;
  std::strcpy(reinterpret_cast<char*>(status.lo_crypt_name), name);
  return status;
}

// Covers the shapes a list can take: blocks without key sizes, "aes" listed twice, and "serpent"
// with no blanks around the colons. "crc32c" comes last, straight after a block with key sizes, so
// sizes carried over from there would show.
const char* PROC_CRYPTO_TEXT =
    "name         : sha256\n"
    "driver       : sha256-generic\n"
    "type         : shash\n"
    "\n"
    "name         : des\n"
    "type         : cipher\n"
    "min keysize  : 8\n"
    "max keysize  : 8\n"
    "\n"
    "name         : aes\n"
    "driver       : aes-aesni\n"
    "type         : cipher\n"
    "min keysize  : 16\n"
    "max keysize  : 32\n"
    "\n"
    "name         : aes\n"
    "driver       : aes-generic\n"
    "min keysize  : 16\n"
    "max keysize  : 32\n"
    "\n"
    "name:serpent\n"
    "min keysize:0\n"
    "max keysize:32\n"
    "\n"
    "name         : crc32c\n"
    "type         : shash\n";

struct CryptoCase {
  const char* cipher;
  std::uint32_t key_size;
  bool result;  // accepted
  std::string message;
};

// WithParamInterface adds the parameter without a second testing::Test base, which CipherFiles
// already brings.
class CryptoList : public CipherFiles, public testing::WithParamInterface<CryptoCase> {};

TEST_P(CryptoList, JudgesCipherAndKeySize) {
  const CryptoCase& c = GetParam();
  std::string path = write("crypto", PROC_CRYPTO_TEXT);
  testing::internal::CaptureStderr();
  bool result = check_cipher_crypto_list(cipher_status(c.cipher, c.key_size), path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  EXPECT_EQ(result, c.result);
}

// Both limits are inclusive: 16 and 32 pass for "aes", 8 and 64 don't. "aes-cbc" is looked up by
// the part before the dash, yet names must match in full, so "sha" doesn't find "sha256".
INSTANTIATE_TEST_SUITE_P(
    Ciphers, CryptoList,
    testing::Values(CryptoCase{"aes", 32, 1, ""}, CryptoCase{"aes", 16, 1, ""},
                    CryptoCase{"aes", 64, 0, "Invalid key length (64) for aes cipher\n"},
                    CryptoCase{"aes", 8, 0, "Invalid key length (8) for aes cipher\n"},
                    CryptoCase{"aes-cbc", 24, 1, ""}, CryptoCase{"des", 8, 1, ""},
                    CryptoCase{"serpent-cbc", 0, 1, ""},
                    CryptoCase{"blowfish", 16, 0, "Invalid cipher \"blowfish\"\n"},
                    // A block without key sizes is judged by its own (none),
                    // not by those of the block before it.
                    CryptoCase{"crc32c", 16, 0, "Invalid key length (16) for crc32c cipher\n"},
                    CryptoCase{"sha", 16, 0, "Invalid cipher \"sha\"\n"}));

// Without a readable list nothing can be judged, so the cipher is accepted. The size 64 is one
// that the list above would refuse for "aes".
TEST_F(CipherFiles, CryptoListMissingOrADirectoryAccepts) {
  EXPECT_TRUE(check_cipher_crypto_list(cipher_status("aes", 64), dir_ + "/absent"));
  EXPECT_TRUE(check_cipher_crypto_list(cipher_status("aes", 64), dir_));
}

TEST_F(CipherFiles, CryptoListOverlongLineIsReadInBoundedPieces) {
  // The 5000-character name is far longer than a normal line. Its pieces must not be taken for
  // lines of their own, and the "aes" block after it must still be found.
  std::string text = "name : " + std::string(5000, 'z') + "\nname : aes\nmin keysize : 16\nmax keysize : 32\n";
  std::string path = write("crypto", text);
  EXPECT_TRUE(check_cipher_crypto_list(cipher_status("aes", 16), path));
}

// Key sizes too large for any integer are held, not wrapped: a huge minimum
// refuses every key, a huge maximum bounds nothing.
TEST_F(CipherFiles, CryptoListHugeKeySizesAreHeld) {
  const std::string huge = "99999999999999999999999999999999";
  // No blank line separates the two blocks, so the second "name" line alone has to start a new
  // one.
  std::string path = write("crypto", "name : aes\nmin keysize : 16\nmax keysize : " + huge + "\n" +
                                         "name : des\nmin keysize : " + huge + "\nmax keysize : 8\n");
  EXPECT_TRUE(check_cipher_crypto_list(cipher_status("aes", 4096), path));
  testing::internal::CaptureStderr();
  // A key of 8 bytes meets the maximum of 8, so the refusal can come only from the huge minimum.
  EXPECT_FALSE(check_cipher_crypto_list(cipher_status("des", 8), path));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid key length (8) for des cipher\n");
}

// The older structure carries the cipher name in lo_name, where the newer one has lo_crypt_name.
LoopStatusOld old_cipher_status(const char* name, int key_size) {
  LoopStatusOld old;
  std::memset(&old, 0, sizeof old);
  old.lo_encrypt_type = 18;
  old.lo_encrypt_key_size = key_size;
  std::strcpy(old.lo_name, name);
  return old;
}

struct DirectoryCase {
  const char* cipher;
  int key_size;
  bool result;  // accepted
  std::string message;
};

class CipherDirectory : public CipherFiles, public testing::WithParamInterface<DirectoryCase> {};

// A key of n bytes asks for bit n - 1 of the mask. 0x80008000 has bits 15 and 31 set, so "aes"
// takes 16 and 32 bytes but not 24; 128 is bit 7 and allows 8 bytes for "des".
TEST_P(CipherDirectory, JudgesByTheKeySizeMask) {
  const DirectoryCase& c = GetParam();
  write("aes", "blocksize : 16\nkeysize_mask : 0x80008000\n");
  write("des", "keysize_mask : 128\n");
  // The leading zero makes 010 octal, that is 8 or bit 3, which would allow 4 bytes. The later
  // line replaces it with bit 0, so 1 byte is accepted and 4 are refused.
  write("cast5", "keysize_mask : 010\nkeysize_mask : 0x1\n");
  write("serpent-cbc", "keysize_mask : 0xffffffff\n");
  testing::internal::CaptureStderr();
  bool result = check_cipher_directory(old_cipher_status(c.cipher, c.key_size), dir_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  EXPECT_EQ(result, c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, CipherDirectory,
    testing::Values(DirectoryCase{"aes", 16, 1, ""}, DirectoryCase{"aes", 32, 1, ""},
                    DirectoryCase{"aes", 24, 0, "Invalid key length (24) for aes cipher\n"},
                    // A key size of 0 asks for bit 31 (the shift is taken modulo 32).
                    DirectoryCase{"aes", 0, 1, ""}, DirectoryCase{"des", 8, 1, ""},
                    DirectoryCase{"cast5", 1, 1, ""},
                    DirectoryCase{"cast5", 4, 0, "Invalid key length (4) for cast5 cipher\n"},
                    DirectoryCase{"serpent-cbc", 20, 1, ""},
                    DirectoryCase{"twofish", 16, 0, "Invalid cipher \"twofish\"\n"},
                    DirectoryCase{"../crypto_outside", 16, 0, "Invalid cipher \"../crypto_outside\"\n"}));

// Neither overlong number, hexadecimal or octal, may stop the reading: the last line sets bit 15,
// which a 16-byte key needs.
TEST_F(CipherFiles, CipherDirectoryHugeMaskIsReadPast) {
  write("aes", "keysize_mask : 0xffffffffffffffffffffffffffff\n"
               "keysize_mask : 077777777777777777777777777777777\n"
               "keysize_mask : 0x8000\n");
  EXPECT_TRUE(check_cipher_directory(old_cipher_status("aes", 16), dir_));
}

// A missing directory, or a plain file in its place, gives nothing to judge by, so even a size of
// 99 is accepted.
TEST_F(CipherFiles, CipherDirectoryMissingOrAFileAccepts) {
  EXPECT_TRUE(check_cipher_directory(old_cipher_status("aes", 99), dir_ + "/absent"));
  std::string file = write("plain", "x\n");
  EXPECT_TRUE(check_cipher_directory(old_cipher_status("aes", 99), file));
}

TEST_F(CipherFiles, CipherNameNeverLeavesTheDirectory) {
  // A file that would accept every key size, one level up.
  std::string cipher_dir = dir_ + "/cipher";
  // The directory has to exist: a missing one would accept the cipher, and the test would no
  // longer show how the name itself is handled.
  ASSERT_EQ(mkdir(cipher_dir.c_str(), 0755), 0);
  write("outside", "keysize_mask : 0xffffffff\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(check_cipher_directory(old_cipher_status("../outside", 16), cipher_dir));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid cipher \"../outside\"\n");
}

}  // namespace
}  // namespace tarnwick
