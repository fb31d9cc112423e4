// SPDX-License-Identifier: MIT
// The partition-table reader over arbitrary disks: GPT headers with absurd
// counts, sizes and offsets, and MBR chains of extended boot records that
// loop or run off the disk, must end without reading past the image or
// allocating without bound.
//
// Each input is read as a disk of 512- and of 4096-byte sectors, and once
// more with a GPT header signature and valid CRCs written in, so that the
// fuzzer reaches the entry parsing behind the checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fsid/byte_source.h"
#include "fsid/partition_table.h"

namespace {

constexpr std::size_t SECTOR = 512;

void read_both_sector_sizes(tarnwick::Bytes disk) {
  tarnwick::MemorySource source(disk);
  tarnwick::read_partition_table(source, 512);
  tarnwick::read_partition_table(source, 4096);
}

void put_le32(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The header at LBA 1 of 512-byte sectors, signed and sealed: the entry
// array's CRC over what the header declares (when the image holds it), then
// the header's own.
void read_sealed(tarnwick::Bytes input) {
  std::vector<std::uint8_t> image(input.begin(), input.end());
  if (image.size() < 2 * SECTOR) image.resize(2 * SECTOR, 0);
  tarnwick::Bytes header(image.data() + SECTOR, SECTOR);
  std::copy_n("EFI PART", 8, image.begin() + SECTOR);
  std::uint32_t header_size = std::clamp<std::uint32_t>(tarnwick::le32(header, 12), 92, SECTOR);
  put_le32(image, SECTOR + 12, header_size);
  put_le32(image, SECTOR + 24, 1);
  put_le32(image, SECTOR + 28, 0);
  std::uint64_t lba = tarnwick::le64(header, 72);
  std::uint64_t count = tarnwick::le32(header, 80);
  std::uint64_t size = tarnwick::le32(header, 84);
  if (lba < image.size() / SECTOR && count * size <= image.size() - lba * SECTOR)
    put_le32(image, SECTOR + 88,
             tarnwick::crc32(tarnwick::Bytes(image.data() + lba * SECTOR, count * size)));
  put_le32(image, SECTOR + 16, 0);
  put_le32(image, SECTOR + 16, tarnwick::crc32(tarnwick::Bytes(image.data() + SECTOR, header_size)));
  tarnwick::MemorySource source(image);
  tarnwick::read_partition_table(source, SECTOR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::Bytes input(data, size);
  read_both_sector_sizes(input);
  read_sealed(input);
  return 0;
}
