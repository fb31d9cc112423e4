// SPDX-License-Identifier: MIT
#include "loop/loop_status.h"

#include <cstring>

namespace tarnwick {

// Fills fixed-size text fields, narrows a 64-bit status record to the old layout and wipes records
// that hold a key. The conversion writes every value first and compares afterwards, so `old` is
// filled even when the result is failed.
void copy_bounded(void* field, std::string_view source, std::size_t n) {
  auto* bytes = static_cast<char*>(field);
  std::size_t length = 0;
  while (length + 1 < n && length < source.size() && source[length] != '\0') ++length;
  // With n = 4, "abcdef" gives length 3 and one closing NUL; "a" gives length 1 and three NULs.
  std::memcpy(bytes, source.data(), length);
  std::memset(bytes + length, 0, n - length);
}

LoopResult loop_info_from_64(const LoopStatus64& status, LoopStatusOld& old) {
  // Clears what no line below assigns, such as the reserved bytes.
  std::memset(&old, 0, sizeof old);
  old.lo_number = static_cast<int>(status.lo_number);
  old.lo_device = static_cast<decltype(old.lo_device)>(status.lo_device);
  old.lo_inode = static_cast<decltype(old.lo_inode)>(status.lo_inode);
  old.lo_rdevice = static_cast<decltype(old.lo_rdevice)>(status.lo_rdevice);
  // An offset of 3221225472 (3 GiB) becomes -1073741824 in a 32-bit int; widened again with its
  // sign it differs from the original, so the check below fails.
  old.lo_offset = static_cast<int>(status.lo_offset);
  old.lo_encrypt_type = static_cast<int>(status.lo_encrypt_type);
  old.lo_encrypt_key_size = static_cast<int>(status.lo_encrypt_key_size);
  old.lo_flags = static_cast<int>(status.lo_flags);
  old.lo_init[0] = static_cast<unsigned long>(status.lo_init[0]);
  old.lo_init[1] = static_cast<unsigned long>(status.lo_init[1]);

  // The copies below take their size from the old field, so equal sizes keep them inside the
  // source.
  static_assert(sizeof old.lo_name == sizeof status.lo_crypt_name);
  static_assert(sizeof old.lo_name == sizeof status.lo_file_name);
  static_assert(sizeof old.lo_encrypt_key == sizeof status.lo_encrypt_key);
  if (status.lo_encrypt_type == LOOP_CRYPT_CRYPTOAPI)
    std::memcpy(old.lo_name, status.lo_crypt_name, sizeof old.lo_name);
  else
    std::memcpy(old.lo_name, status.lo_file_name, sizeof old.lo_name);
  std::memcpy(old.lo_encrypt_key, status.lo_encrypt_key, sizeof old.lo_encrypt_key);

  // The offset is a signed int in the old record: a value that does not read
  // back with its sign would bind the file from the wrong place.
  if (static_cast<std::uint64_t>(old.lo_device) != status.lo_device ||
      static_cast<std::uint64_t>(old.lo_rdevice) != status.lo_rdevice ||
      static_cast<std::uint64_t>(old.lo_inode) != status.lo_inode ||
      static_cast<std::uint64_t>(static_cast<std::int64_t>(old.lo_offset)) != status.lo_offset ||
      status.lo_sizelimit != 0)
    return LoopResult::failed();
  return LoopResult::done();
}

// A failed conversion leaves a key in the old record too, so both kinds need wiping.
void scrub_loop_status(LoopStatus64& status) { explicit_bzero(&status, sizeof status); }
void scrub_loop_status(LoopStatusOld& status) { explicit_bzero(&status, sizeof status); }

}  // namespace tarnwick
