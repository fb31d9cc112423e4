// SPDX-License-Identifier: MIT
// The loop driver's status records and the conversions between them.
#pragma once

#include <linux/loop.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "loop/loop_result.h"

namespace tarnwick {

// The kernel's own records, so that their layout follows the architecture
// being built (the old record's device and inode widths differ between
// 32-bit and 64-bit x86).
using LoopStatus64 = struct loop_info64;
using LoopStatusOld = struct loop_info;

inline constexpr std::uint32_t LOOP_CRYPT_NONE = LO_CRYPT_NONE;
inline constexpr std::uint32_t LOOP_CRYPT_XOR = LO_CRYPT_XOR;
inline constexpr std::uint32_t LOOP_CRYPT_CRYPTOAPI = LO_CRYPT_CRYPTOAPI;

// Copies at most n - 1 bytes of `source` into `field` (stopping at a NUL in
// the source), fills the rest of the first n - 1 bytes with NUL and stores a
// NUL at position n - 1. n must be at least 1.
void copy_bounded(void* field, std::string_view source, std::size_t n);

// Fills `old` from `status`, each value narrowed to the old field's width;
// lo_name gets the cipher name for CryptoAPI, else the file name. done, or
// failed (nothing said) when a device or inode number or the offset does
// not fit, or a size limit is set (the old record has no place for one).
LoopResult loop_info_from_64(const LoopStatus64& status, LoopStatusOld& old);

// Overwrites the whole record, key included, in a way the compiler may not
// drop as a dead store.
void scrub_loop_status(LoopStatus64& status);
void scrub_loop_status(LoopStatusOld& status);

}  // namespace tarnwick
