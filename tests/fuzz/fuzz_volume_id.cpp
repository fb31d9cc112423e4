// SPDX-License-Identifier: MIT
// Label and UUID reading over arbitrary images: FAT and exFAT directory
// walks with looping chains, absurd counts and over-long label lengths, and
// UTF-16 names with broken surrogates, must end without reading past the
// image.
//
// The input is read as an image of its own, and also with its tail moved
// to the JFS superblock at 32768 and to the btrfs superblock at 65536, which
// a short input never reaches.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fsid/byte_source.h"
#include "fsid/volume_id.h"

namespace {

struct Superblock {
  std::size_t offset;
  std::size_t window;
};
constexpr Superblock JFS{32768, 168};
constexpr Superblock BTRFS{65536, 0x22B};

void read_all(tarnwick::Bytes image) {
  tarnwick::MemorySource source(image);
  tarnwick::read_volume_id_from(source);
  // The directory walks on their own, with the first 512 bytes as the boot
  // sector whatever the type tests would say of it.
  if (image.size() >= 512) {
    std::optional<std::string> label;
    tarnwick::fat16_root_label(source, image.first(512), label);
    tarnwick::fat32_root_label(source, image.first(512), label);
    tarnwick::exfat_root_label(source, image.first(512), label);
  }
  if (image.size() >= 32) {
    std::optional<std::string> label;
    tarnwick::fat_label_entry(image.first(32), label);
    tarnwick::exfat_label_entry(image.first(32), label);
  }
}

// The input with its last `superblock.window` bytes moved to the
// superblock's offset, when it is too short to reach it.
void read_with_tail_at(tarnwick::Bytes data, const Superblock& superblock) {
  if (data.size() <= superblock.window || data.size() >= superblock.offset) return;
  std::vector<std::uint8_t> image(superblock.offset + superblock.window, 0);
  std::size_t head = data.size() - superblock.window;
  std::copy(data.begin(), data.begin() + head, image.begin());
  std::copy(data.begin() + head, data.end(), image.begin() + superblock.offset);
  read_all(image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::Bytes input(data, size);
  read_all(input);
  read_with_tail_at(input, JFS);
  read_with_tail_at(input, BTRFS);
  return 0;
}
