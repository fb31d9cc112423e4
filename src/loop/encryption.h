// SPDX-License-Identifier: MIT
// Interpreting "encryption=" and checking a CryptoAPI cipher against the
// kernel's own description when the kernel refuses a binding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "loop/loop_result.h"
#include "loop/loop_status.h"

namespace tarnwick {

// Sets lo_encrypt_type from the "encryption=" value: absent or empty gives
// type 0, a decimal number that type, anything else a CryptoAPI spec
// "<cipher>-<bits>" (type 18, lo_crypt_name and lo_encrypt_key_size in
// bytes). done, or failed after printing why the value is unusable.
LoopResult parse_encryption(const std::optional<std::string>& value, LoopStatus64& status);

// True when every character is a decimal digit (true for the empty string).
bool is_all_digits(std::string_view text);

// Judges the CryptoAPI cipher and key size of `status` by "/proc/crypto":
// true when accepted or when there is nothing to judge by, false when
// rejected (after printing why).
bool check_cipher_proc_crypto(const LoopStatus64& status);

// The same against a cipher list in the /proc/crypto format at `path`.
bool check_cipher_crypto_list(const LoopStatus64& status, const std::string& path);

// Judges the cipher and key size of `status` by the per-cipher files of
// "/proc/crypto/cipher" (older kernels): true accepted or nothing to judge
// by, false rejected after printing why.
bool check_cipher_proc_dir(const LoopStatusOld& status);

// The same against a directory of per-cipher files at `directory`.
bool check_cipher_directory(const LoopStatusOld& status, const std::string& directory);

}  // namespace tarnwick
