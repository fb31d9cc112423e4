// Label and UUID reading over arbitrary images: FAT directory walks with
// looping chains, absurd counts and over-long label lengths must end without
// reading past the image.
//
// The input is read as an image of its own, and also with its tail moved
// to the JFS superblock at 32768, which a short input never reaches.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fsid/byte_source.h"
#include "fsid/volume_id.h"

namespace {

constexpr std::size_t JFS_SUPERBLOCK = 32768;
constexpr std::size_t JFS_WINDOW = 168;

void read_all(tarnwick::Bytes image) {
  tarnwick::MemorySource source(image);
  tarnwick::read_volume_id_from(source);
  // The directory walks on their own, with the first 512 bytes as the boot
  // sector whatever the type tests would say of it.
  if (image.size() >= 512) {
    std::optional<std::string> label;
    tarnwick::fat16_root_label(source, image.first(512), label);
    tarnwick::fat32_root_label(source, image.first(512), label);
  }
  if (image.size() >= 32) {
    std::optional<std::string> label;
    tarnwick::fat_label_entry(image.first(32), label);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_all(tarnwick::Bytes(data, size));
  if (size > JFS_WINDOW && size < JFS_SUPERBLOCK) {
    std::vector<std::uint8_t> image(JFS_SUPERBLOCK + JFS_WINDOW, 0);
    std::copy(data, data + size - JFS_WINDOW, image.begin());
    std::copy(data + size - JFS_WINDOW, data + size, image.begin() + JFS_SUPERBLOCK);
    read_all(image);
  }
  return 0;
}
