// SPDX-License-Identifier: MIT
#include "fsid/partition_table.h"

#include <array>
#include <cstdio>
#include <limits>

namespace tarnwick {

namespace {

// The GPT header, at the offsets UEFI gives it ("GPT Header").
constexpr std::string_view GPT_SIGNATURE = "EFI PART";
constexpr std::size_t GPT_HEADER_SIZE = 12;   // LE32
constexpr std::size_t GPT_HEADER_CRC = 16;    // LE32, computed with itself zero
constexpr std::size_t GPT_MY_LBA = 24;        // LE64
constexpr std::size_t GPT_ENTRIES_LBA = 72;   // LE64
constexpr std::size_t GPT_ENTRY_COUNT = 80;   // LE32
constexpr std::size_t GPT_ENTRY_SIZE = 84;    // LE32
constexpr std::size_t GPT_ENTRIES_CRC = 88;   // LE32
constexpr std::uint32_t GPT_MIN_HEADER = 92;
constexpr std::uint32_t GPT_MIN_ENTRY_SIZE = 128;
// Within an entry: the type GUID (all zero: unused), the unique GUID and
// the name of 36 UTF-16 units.
constexpr std::size_t GPT_UNIQUE_GUID = 16;
constexpr std::size_t GPT_NAME = 56;
constexpr std::size_t GPT_NAME_UNITS = 36;

// The MBR: disk signature, four entries of 16 bytes, the boot signature.
constexpr std::size_t MBR_SIZE = 512;
constexpr std::size_t MBR_DISK_SIGNATURE = 440;
constexpr std::size_t MBR_ENTRIES = 446;
constexpr std::size_t MBR_ENTRY = 16;
constexpr std::size_t MBR_STATUS = 0;
constexpr std::size_t MBR_TYPE = 4;
constexpr std::size_t MBR_START = 8;    // LE32, sectors
constexpr std::size_t MBR_SECTORS = 12; // LE32
constexpr std::uint8_t MBR_PROTECTIVE = 0xEE;
constexpr unsigned MBR_FIRST_LOGICAL = 5;
// The kernel gives a disk at most 256 minors, so partition numbers end at
// 255: the two hex digits of the partition's UUID text.
constexpr unsigned MBR_LAST_NUMBER = 255;

constexpr std::array<std::uint32_t, 256> CRC_TABLE = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}();

std::optional<std::uint64_t> byte_offset(std::uint64_t sector, std::size_t sector_size) {
  if (sector > std::numeric_limits<std::uint64_t>::max() / sector_size) return std::nullopt;
  return sector * sector_size;
}

std::optional<PartitionTable> read_gpt(Bytes header, ByteSource& source, std::size_t sector_size) {
  std::uint32_t header_size = le32(header, GPT_HEADER_SIZE);
  if (header_size < GPT_MIN_HEADER || header_size > header.size()) return std::nullopt;
  std::vector<std::uint8_t> checked(header.begin(), header.begin() + header_size);
  std::fill_n(checked.begin() + GPT_HEADER_CRC, 4, 0);
  if (crc32(checked) != le32(header, GPT_HEADER_CRC)) return std::nullopt;
  if (le64(header, GPT_MY_LBA) != 1) return std::nullopt;

  std::uint32_t count = le32(header, GPT_ENTRY_COUNT);
  std::uint32_t entry_size = le32(header, GPT_ENTRY_SIZE);
  if (count > GPT_MAX_ENTRIES) return std::nullopt;
  if (entry_size < GPT_MIN_ENTRY_SIZE || entry_size > GPT_MAX_ENTRY_SIZE ||
      entry_size % GPT_MIN_ENTRY_SIZE != 0 || (entry_size & (entry_size - 1)) != 0)
    return std::nullopt;
  std::optional<std::uint64_t> at = byte_offset(le64(header, GPT_ENTRIES_LBA), sector_size);
  if (!at) return std::nullopt;
  Window array = read_window(source, *at, std::size_t{count} * entry_size);
  if (!array.complete || crc32(array.view()) != le32(header, GPT_ENTRIES_CRC)) return std::nullopt;

  PartitionTable table;
  table.gpt = true;
  for (std::uint32_t i = 0; i < count; ++i) {
    Bytes entry = bytes_from(array.view(), std::size_t{i} * entry_size, entry_size);
    bool unused = true;
    for (std::size_t b = 0; b < 16; ++b) unused = unused && byte_at(entry, b) == 0;
    if (unused) continue;
    // An unnamed partition has no PARTLABEL, rather than an empty one.
    std::optional<std::string> name = utf16le_text(entry, GPT_NAME, GPT_NAME_UNITS);
    if (name->empty()) name.reset();
    table.entries.push_back({i + 1, gpt_guid_text(entry, GPT_UNIQUE_GUID), std::move(name)});
  }
  return table;
}

bool is_extended(std::uint32_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

std::string mbr_partition_uuid(std::uint32_t signature, unsigned number) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x-%02x", signature, number);
  return text;
}

bool has_boot_signature(Bytes sector) {
  return byte_at(sector, 510) == 0x55 && byte_at(sector, 511) == 0xAA;
}

// Follows the chain of extended boot records from the extended partition
// at `first` (in sectors). Each record holds one logical partition, its
// start relative to the record, and a link to the next record, relative to
// the extended partition; partitioning tools use only those two entries.
void read_logical_partitions(ByteSource& source, std::size_t sector_size, std::uint64_t first,
                             std::uint32_t signature, PartitionTable& table) {
  unsigned number = MBR_FIRST_LOGICAL;
  std::uint64_t record = first;
  for (int visited = 0; visited < MBR_MAX_RECORDS && number <= MBR_LAST_NUMBER; ++visited) {
    std::optional<std::uint64_t> at = byte_offset(record, sector_size);
    if (!at) return;
    Window ebr = read_window(source, *at, MBR_SIZE);
    if (!ebr.complete || !has_boot_signature(ebr.view())) return;
    Bytes data = bytes_from(ebr.view(), MBR_ENTRIES, MBR_ENTRY);
    Bytes link = bytes_from(ebr.view(), MBR_ENTRIES + MBR_ENTRY, MBR_ENTRY);
    if (byte_at(data, MBR_TYPE) != 0 && le32(data, MBR_SECTORS) != 0 &&
        !is_extended(byte_at(data, MBR_TYPE))) {
      table.entries.push_back({number, mbr_partition_uuid(signature, number), std::nullopt});
      ++number;
    }
    if (!is_extended(byte_at(link, MBR_TYPE)) || le32(link, MBR_SECTORS) == 0) return;
    record = first + le32(link, MBR_START);
  }
}

std::optional<PartitionTable> read_mbr(Bytes mbr, ByteSource& source, std::size_t sector_size) {
  if (!has_boot_signature(mbr)) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    Bytes entry = bytes_from(mbr, MBR_ENTRIES + i * MBR_ENTRY, MBR_ENTRY);
    std::uint32_t status = byte_at(entry, MBR_STATUS);
    // A boot sector of a file system also ends in 55 AA; its code where the
    // entries would be rarely has only these status bytes.
    if (status != 0x00 && status != 0x80) return std::nullopt;
    if (byte_at(entry, MBR_TYPE) == MBR_PROTECTIVE) return std::nullopt;
  }
  std::uint32_t signature = le32(mbr, MBR_DISK_SIGNATURE);
  PartitionTable table;
  for (unsigned i = 0; i < 4; ++i) {
    Bytes entry = bytes_from(mbr, MBR_ENTRIES + i * MBR_ENTRY, MBR_ENTRY);
    std::uint32_t type = byte_at(entry, MBR_TYPE);
    if (type == 0 || le32(entry, MBR_SECTORS) == 0) continue;
    table.entries.push_back({i + 1, mbr_partition_uuid(signature, i + 1), std::nullopt});
    if (is_extended(type))
      read_logical_partitions(source, sector_size, le32(entry, MBR_START), signature, table);
  }
  return table;
}

}  // namespace

std::uint32_t crc32(Bytes data, std::uint32_t crc) {
  crc = ~crc;
  for (std::uint8_t byte : data) crc = CRC_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string gpt_guid_text(Bytes window, std::size_t at) {
  Bytes guid = bytes_from(window, at, 16);
  std::array<std::uint8_t, 16> b{};
  if (guid.size() == 16) std::copy(guid.begin(), guid.end(), b.begin());
  char text[40];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

std::optional<PartitionTable> read_partition_table(ByteSource& source, std::size_t sector_size) {
  if (sector_size < MBR_SIZE) return std::nullopt;
  Window header = read_window(source, sector_size, sector_size);
  // A disk that says it has a GPT and whose GPT does not parse has no
  // table: its MBR is only the protective one, or a stale leftover.
  if (header.complete && bytes_are(header.view(), 0, GPT_SIGNATURE))
    return read_gpt(header.view(), source, sector_size);
  Window mbr = read_window(source, 0, MBR_SIZE);
  if (!mbr.complete) return std::nullopt;
  return read_mbr(mbr.view(), source, sector_size);
}

}  // namespace tarnwick
