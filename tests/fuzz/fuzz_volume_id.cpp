// Label and UUID reading over arbitrary images: FAT directory walks with
// looping chains, absurd counts and over-long label lengths must end without
// reading past the image.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fsid/byte_source.h"
#include "fsid/volume_id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::Bytes image(data, size);
  tarnwick::MemorySource source(image);
  tarnwick::read_volume_id_from(source);
  // The directory walks on their own, with the input's first 512 bytes as
  // the boot sector whatever the type tests would say of it.
  if (size >= 512) {
    std::optional<std::string> label;
    tarnwick::fat16_root_label(source, image.first(512), label);
    tarnwick::fat32_root_label(source, image.first(512), label);
  }
  if (size >= 32) {
    std::optional<std::string> label;
    tarnwick::fat_label_entry(image.first(32), label);
  }
  return 0;
}
