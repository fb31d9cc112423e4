// SPDX-License-Identifier: MIT
// The "encryption=" value of an fstab line and the kernel's cipher lists it
// is judged by: /proc/crypto (read from a memory file through
// /proc/self/fd) and a file of the /proc/crypto/cipher directory (one
// scratch directory holding one cipher file).
//
// Input: the first byte picks variants, then the encryption value up to the
// first newline, then the bytes of the cipher lists. Checked besides the
// sanitizers: a CryptoAPI value keeps its cipher name a terminated text of
// the field and its key size printable as a positive int; a decimal value is
// that number, held at the largest type; both judges answer 0 or 1, and a
// cipher name holding "/" is refused without looking further.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "loop/encryption.h"
#include "loop/loop_status.h"

namespace {

using namespace tarnwick;
using fuzz::check;

// The memory file standing in for /proc/crypto, made once.
const std::string& crypto_list_path() {
  static const std::string path = [] {
    int fd = memfd_create("crypto", 0);
    if (fd < 0) std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void set_crypto_list(const std::string& bytes) {
  int fd = std::stoi(crypto_list_path().substr(crypto_list_path().rfind('/') + 1));
  check(ftruncate(fd, 0) == 0);
  check(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
}

// The cipher directory and its one file, "c".
const std::string& cipher_directory() {
  static const std::string path = [] {
    std::string directory = fuzz::scratch_directory() + "/cipher";
    if (::mkdir(directory.c_str(), 0700) != 0) std::abort();
    return directory;
  }();
  return path;
}

// The C library's reading of a decimal type, held at the largest one.
std::uint32_t decimal_type(const std::string& digits) {
  errno = 0;
  unsigned long long type = std::strtoull(digits.c_str(), nullptr, 10);
  if (errno == ERANGE || type > UINT32_MAX) return UINT32_MAX;
  return static_cast<std::uint32_t>(type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  std::uint8_t choice = input.byte();
  std::optional<std::string> value;
  if (!(choice & 1)) value = input.field('\n');
  std::string lists = input.rest();

  LoopStatus64 status;
  std::memset(&status, 0, sizeof status);
  LoopResult parsed = parse_encryption(value, status);
  check(parsed.kind == LoopResult::Kind::done || parsed.kind == LoopResult::Kind::failed);
  if (!value || value->empty()) {
    check(parsed.ok() && status.lo_encrypt_type == LOOP_CRYPT_NONE);
  } else if (is_all_digits(*value)) {
    check(parsed.ok() && status.lo_encrypt_type == decimal_type(*value));
  } else {
    check(status.lo_encrypt_type == LOOP_CRYPT_CRYPTOAPI);
    const char* name = reinterpret_cast<const char*>(status.lo_crypt_name);
    check(strnlen(name, sizeof status.lo_crypt_name) < sizeof status.lo_crypt_name);
    check(status.lo_encrypt_key_size <= INT_MAX);
  }

  // With no usable CryptoAPI value, a cipher named by the value's own text.
  if (!parsed.ok() || status.lo_encrypt_type != LOOP_CRYPT_CRYPTOAPI) {
    copy_bounded(status.lo_crypt_name, value.value_or(""), sizeof status.lo_crypt_name);
    status.lo_encrypt_key_size = choice >> 1;
  }
  set_crypto_list(lists);
  check_cipher_crypto_list(status, crypto_list_path());

  LoopStatusOld old;
  std::memset(&old, 0, sizeof old);
  old.lo_encrypt_key_size = static_cast<int>(status.lo_encrypt_key_size);
  // Half the runs judge the one cipher file there is, the others whatever
  // name the value gave.
  std::string name = (choice & 2) ? "c" : reinterpret_cast<const char*>(status.lo_crypt_name);
  copy_bounded(old.lo_name, name, sizeof old.lo_name);
  fuzz::write_file(cipher_directory() + "/c", lists);
  bool judged_old = check_cipher_directory(old, cipher_directory());
  if (std::strchr(old.lo_name, '/') != nullptr) check(!judged_old);
  return 0;
}
