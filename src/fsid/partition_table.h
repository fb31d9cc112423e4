// SPDX-License-Identifier: MIT
// Reading the partition table of a whole disk: a GUID partition table (the
// header at LBA 1, its CRC and the CRC of its entries checked) or, failing
// that, an MBR with its chain of logical partitions. Pure parsing over a byte
// source: nothing is written and every window is bounded by what was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fsid/byte_source.h"
#include "fsid/bytes.h"

namespace tarnwick {

// More entries than this make a GPT header no table at all: real tables
// have 128, and the bound keeps a crafted header from making us read and
// allocate without limit.
inline constexpr std::uint32_t GPT_MAX_ENTRIES = 4096;
// Entry sizes the format allows are 128 times a power of two; we take them
// up to 1024 bytes, so that an entry array is at most 4 MiB.
inline constexpr std::uint32_t GPT_MAX_ENTRY_SIZE = 1024;
// Extended boot records followed along an MBR's chain of logical
// partitions; the bound also ends a chain that loops.
inline constexpr int MBR_MAX_RECORDS = 256;

struct PartitionEntry {
  unsigned number;                  // as the kernel numbers it: 1, 2, ...
  std::string uuid;                 // lowercase: GUID text, or SSSSSSSS-NN on MBR
  std::optional<std::string> name;  // the GPT name in UTF-8; absent on MBR and when empty
};

struct PartitionTable {
  bool gpt = false;
  std::vector<PartitionEntry> entries;  // in-use entries, in number order
};

// The table of the disk behind `source`, whose logical sectors are
// `sector_size` bytes (512 or 4096), or absent: no table, a GPT header or
// entry array whose CRC does not match, an impossible geometry, more than
// GPT_MAX_ENTRIES entries, or an MBR that is the protective one of a GPT
// that did not parse.
std::optional<PartitionTable> read_partition_table(ByteSource& source, std::size_t sector_size);

// The text of a GUID stored as GPT stores it (the first three fields
// little-endian): "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lowercase. An
// all-zero GUID is given when fewer than 16 bytes lie at `at`.
std::string gpt_guid_text(Bytes window, std::size_t at);

// The CRC-32 of GPT headers and entry arrays (the one of zlib and
// Ethernet), continued from `crc` (0 to start).
std::uint32_t crc32(Bytes data, std::uint32_t crc = 0);

}  // namespace tarnwick
